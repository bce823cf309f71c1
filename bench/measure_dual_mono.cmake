add_executable(bench_measure_dual_mono ${CMAKE_CURRENT_LIST_DIR}/measure_dual_mono.cpp)
target_link_libraries(bench_measure_dual_mono PRIVATE velmara_bench_support velmara_dual_mono TBB::tbb fmt::fmt)
