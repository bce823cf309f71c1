add_executable(bench_upkeep ${CMAKE_CURRENT_LIST_DIR}/upkeep.cpp ${CMAKE_CURRENT_LIST_DIR}/open_counter.cpp)
target_link_libraries(bench_upkeep PRIVATE velmara_bench_support velmara_commands velmara_shell velmara_content Boost::headers fmt::fmt
  TBB::tbb PkgConfig::XXHASH ${CMAKE_DL_LIBS})
target_compile_definitions(bench_upkeep PRIVATE
  VELMARA_PAGE_SEARCH_DEFAULTS="${PROJECT_SOURCE_DIR}/bench/page_search_defaults.json")
