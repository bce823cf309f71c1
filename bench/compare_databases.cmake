# The library generator of the test fixtures, built into the benchmark (tests are off in bench builds).
add_executable(bench_compare_databases ${CMAKE_CURRENT_LIST_DIR}/compare_databases.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/soundminer_database.cpp)
target_include_directories(bench_compare_databases PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_compare_databases PRIVATE velmara_mcp fmt::fmt)
