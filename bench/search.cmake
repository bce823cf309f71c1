# The library generator and the page's launch of the test fixtures, built into the benchmark (tests
# are off in bench builds).
add_executable(bench_search ${CMAKE_CURRENT_LIST_DIR}/search.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/soundminer_database.cpp ${PROJECT_SOURCE_DIR}/tests/support/page_session.cpp)
target_include_directories(bench_search PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_search PRIVATE velmara_commands velmara_shell Boost::headers fmt::fmt TBB::tbb
  PkgConfig::XXHASH)
target_compile_definitions(bench_search PRIVATE
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
