add_executable(bench_codex ${CMAKE_CURRENT_SOURCE_DIR}/codex.cpp)
target_link_libraries(bench_codex PRIVATE velmara_codex TBB::tbb fmt::fmt)
