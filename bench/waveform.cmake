add_executable(bench_waveform ${CMAKE_CURRENT_SOURCE_DIR}/waveform.cpp)
target_link_libraries(bench_waveform PRIVATE velmara_bench_support velmara_waveform velmara_playback fmt::fmt)
