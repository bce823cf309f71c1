# Removing records against the sqlite3 shell's DELETE, and the staged swap against cp + mv.
add_executable(bench_process ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_link_libraries(bench_process PRIVATE velmara_process velmara_commands velmara_bench_support)
