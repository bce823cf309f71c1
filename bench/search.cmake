add_executable(bench_search ${CMAKE_CURRENT_LIST_DIR}/search.cpp)
target_link_libraries(bench_search PRIVATE velmara_bench_support velmara_commands velmara_shell Boost::headers fmt::fmt TBB::tbb
  PkgConfig::XXHASH)
add_dependencies(bench_search velmara)
target_compile_definitions(bench_search PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
