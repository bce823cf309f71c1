# The wall around FFmpeg: memory and time of each hostile file on every road, and the wall's cost
# on ordinary files against decoding in process.
add_executable(bench_decode_wall ${CMAKE_CURRENT_LIST_DIR}/decode_wall.cpp)
target_link_libraries(bench_decode_wall PRIVATE velmara_bench_support velmara_content velmara_waveform velmara_playback velmara_codecs fmt::fmt TBB::tbb)
