# Files whose headers claim what no recording holds: peak memory of each road on each, and the
# measurement of a 5 GiB WAV with a wrapped data size and a zero tail against cat.
if(NOT TARGET velmara_test_support)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support ${CMAKE_BINARY_DIR}/test_support)
endif()
add_executable(bench_extreme_files ${CMAKE_CURRENT_LIST_DIR}/extreme_files.cpp)
target_link_libraries(bench_extreme_files PRIVATE velmara_content velmara_waveform velmara_playback
                      velmara_test_support fmt::fmt)
