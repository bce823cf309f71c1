# Replace Metadata against the sqlite3 shell's UPDATE with replace() on copies of one library.
add_executable(bench_replace_metadata ${CMAKE_CURRENT_LIST_DIR}/replace_metadata.cpp)
target_link_libraries(bench_replace_metadata PRIVATE velmara_process velmara_bench_support)
