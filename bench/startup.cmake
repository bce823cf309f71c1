add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/startup.cpp ${PROJECT_SOURCE_DIR}/tests/support/page_session.cpp)
target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_startup PRIVATE velmara_commands velmara_shell Boost::headers)
# The reference program that start-up is measured against.
add_executable(startup_empty_program ${CMAKE_CURRENT_LIST_DIR}/startup_empty_program.c)
add_dependencies(bench_startup velmara startup_empty_program)
target_compile_definitions(bench_startup PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>"
                                                 EMPTY_PROGRAM="$<TARGET_FILE:startup_empty_program>")
