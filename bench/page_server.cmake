add_executable(bench_page_server ${CMAKE_CURRENT_LIST_DIR}/page_server.cpp)
target_link_libraries(bench_page_server PRIVATE velmara_bench_support velmara_shell Boost::headers fmt::fmt)
