add_executable(bench_stored_spellings ${CMAKE_CURRENT_LIST_DIR}/stored_spellings.cpp)
target_link_libraries(bench_stored_spellings PRIVATE velmara_bench_support velmara_commands velmara_shell Boost::headers fmt::fmt
  TBB::tbb PkgConfig::XXHASH)
target_compile_definitions(bench_stored_spellings PRIVATE
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
