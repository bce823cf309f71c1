add_executable(bench_upkeep ${CMAKE_CURRENT_LIST_DIR}/upkeep.cpp ${CMAKE_CURRENT_LIST_DIR}/open_counter.cpp)
target_link_libraries(bench_upkeep PRIVATE velmara_content ${CMAKE_DL_LIBS})
