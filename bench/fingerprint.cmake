add_executable(bench_fingerprint ${CMAKE_CURRENT_SOURCE_DIR}/fingerprint.cpp)
target_link_libraries(bench_fingerprint PRIVATE velmara_bench_support velmara_fingerprint TBB::tbb)
