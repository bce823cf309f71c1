add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(bench_startup PRIVATE velmara_commands velmara_shell Boost::headers)
add_dependencies(bench_startup velmara)
target_compile_definitions(bench_startup PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>")
