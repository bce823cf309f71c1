add_executable(bench_folder_search ${CMAKE_CURRENT_LIST_DIR}/folder_search.cpp)
target_link_libraries(bench_folder_search PRIVATE velmara_bench_support velmara_shell Boost::headers fmt::fmt
  PkgConfig::XXHASH)
add_dependencies(bench_folder_search velmara)
target_compile_definitions(bench_folder_search PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
