add_executable(bench_mcp_bridge ${CMAKE_CURRENT_LIST_DIR}/mcp_bridge.cpp)
target_link_libraries(bench_mcp_bridge PRIVATE velmara_bench_support velmara_mcp Boost::headers)
add_dependencies(bench_mcp_bridge velmara)
target_compile_definitions(bench_mcp_bridge PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>")
