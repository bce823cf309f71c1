# Five identical searches through the command router, and the memory they leave behind.
if(NOT TARGET velmara_test_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/test_support)
endif()
add_executable(bench_search_memory ${CMAKE_CURRENT_LIST_DIR}/search_memory.cpp)
target_link_libraries(bench_search_memory PRIVATE velmara_bench_support velmara_commands velmara_test_support)
