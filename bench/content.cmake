add_executable(bench_content ${CMAKE_CURRENT_LIST_DIR}/content.cpp ${CMAKE_CURRENT_LIST_DIR}/open_counter.cpp)
target_link_libraries(bench_content PRIVATE velmara_bench_support velmara_content velmara_shell Boost::headers
  fmt::fmt PkgConfig::XXHASH ${CMAKE_DL_LIBS})
add_dependencies(bench_content velmara)
target_compile_definitions(bench_content PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
