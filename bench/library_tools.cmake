add_executable(bench_library_tools ${CMAKE_CURRENT_LIST_DIR}/library_tools.cpp)
target_link_libraries(bench_library_tools PRIVATE velmara_mcp velmara_bench_support Boost::headers fmt::fmt TBB::tbb)
