# Reading a generated Soundminer library against the sqlite3 shell running the same SELECT.
add_executable(bench_database ${CMAKE_CURRENT_LIST_DIR}/database.cpp)
target_link_libraries(bench_database PRIVATE velmara_sources velmara_bench_support)
