# Files whose headers claim what no recording holds: peak memory of each road on each (the folder
# search's header read among them, and four metadata bombs analysed at once), the header read of
# 100,000 APEv2 items against cat, the FLAC rewrites of a file of 1.6 GB of pictures, and the measurement of a 5 GiB WAV with a wrapped data size and a zero tail against cat. The fixture
# writers are built into the benchmark (tests are off in bench builds).
add_executable(bench_extreme_files ${CMAKE_CURRENT_LIST_DIR}/extreme_files.cpp)
target_link_libraries(bench_extreme_files PRIVATE velmara_bench_support velmara_content velmara_waveform velmara_playback velmara_rewrite fmt::fmt TBB::tbb)
