# Removing records against the sqlite3 shell's DELETE, and the staged swap against cp + mv.
if(NOT TARGET velmara_test_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/test_support)
endif()
add_executable(bench_process ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_link_libraries(bench_process PRIVATE velmara_process velmara_commands velmara_test_support)
