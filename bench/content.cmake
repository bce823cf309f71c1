add_executable(bench_content ${CMAKE_CURRENT_LIST_DIR}/content.cpp ${CMAKE_CURRENT_LIST_DIR}/open_counter.cpp)
target_link_libraries(bench_content PRIVATE velmara_bench_support velmara_content ${CMAKE_DL_LIBS})
