add_executable(bench_codecs ${CMAKE_CURRENT_SOURCE_DIR}/codecs.cpp)
target_link_libraries(bench_codecs PRIVATE velmara_bench_support velmara_codecs TBB::tbb fmt::fmt)
