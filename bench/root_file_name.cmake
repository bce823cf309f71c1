add_executable(bench_root_file_name ${CMAKE_CURRENT_LIST_DIR}/root_file_name.cpp)
target_link_libraries(bench_root_file_name PRIVATE velmara_app benchmark::benchmark)
