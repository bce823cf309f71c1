add_executable(bench_rewrite ${CMAKE_CURRENT_SOURCE_DIR}/rewrite.cpp)
target_link_libraries(bench_rewrite PRIVATE velmara_bench_support velmara_rewrite TBB::tbb)
