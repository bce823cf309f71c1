add_executable(bench_crowded_app ${CMAKE_CURRENT_LIST_DIR}/crowded_app.cpp)
target_link_libraries(bench_crowded_app PRIVATE velmara_bench_support velmara_shell Boost::headers fmt::fmt)
add_dependencies(bench_crowded_app velmara)
target_compile_definitions(bench_crowded_app PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>")
