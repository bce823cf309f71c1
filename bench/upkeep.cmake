add_executable(bench_upkeep ${CMAKE_CURRENT_LIST_DIR}/upkeep.cpp)
target_link_libraries(bench_upkeep PRIVATE velmara_bench_support velmara_content Boost::headers fmt::fmt
  TBB::tbb PkgConfig::XXHASH)
add_dependencies(bench_upkeep velmara)
target_compile_definitions(bench_upkeep PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
