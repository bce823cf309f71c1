add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_link_libraries(bench_startup PRIVATE velmara_bench_support velmara_commands velmara_shell Boost::headers)
# The reference program that start-up is measured against.
add_executable(startup_empty_program ${CMAKE_CURRENT_LIST_DIR}/startup_empty_program.c)
add_dependencies(bench_startup velmara startup_empty_program)
target_compile_definitions(bench_startup PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
                                                 EMPTY_PROGRAM="$<TARGET_FILE:startup_empty_program>")
