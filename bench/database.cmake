# Reading a generated Soundminer library against the sqlite3 shell running the same SELECT.
if(NOT TARGET velmara_test_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/test_support)
endif()
add_executable(bench_database ${CMAKE_CURRENT_LIST_DIR}/database.cpp)
target_link_libraries(bench_database PRIVATE velmara_sources velmara_test_support)
