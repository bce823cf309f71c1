add_executable(bench_content ${CMAKE_CURRENT_LIST_DIR}/content.cpp)
target_link_libraries(bench_content PRIVATE velmara_content ${CMAKE_DL_LIBS})
