# The library generator of the test fixtures, built into the benchmark (tests are off in bench builds).
add_executable(bench_library_tools ${CMAKE_CURRENT_LIST_DIR}/library_tools.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/soundminer_database.cpp)
target_include_directories(bench_library_tools PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_library_tools PRIVATE velmara_mcp Boost::headers fmt::fmt TBB::tbb)
