add_executable(bench_page_server ${CMAKE_CURRENT_LIST_DIR}/page_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/page_session.cpp)
target_include_directories(bench_page_server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_page_server PRIVATE velmara_shell Boost::headers fmt::fmt)
