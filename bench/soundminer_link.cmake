# The fake Soundminer server is a test program; the benchmark builds its own copy, so a Release
# build without tests has it too.
add_executable(bench_fake_smmcpserver ${PROJECT_SOURCE_DIR}/tests/support/fake_smmcpserver.cpp)
target_link_libraries(bench_fake_smmcpserver PRIVATE nlohmann_json::nlohmann_json)
add_executable(bench_soundminer_link ${CMAKE_CURRENT_LIST_DIR}/soundminer_link.cpp)
target_link_libraries(bench_soundminer_link PRIVATE velmara_bench_support velmara_peers Boost::headers Boost::filesystem fmt::fmt)
add_dependencies(bench_soundminer_link bench_fake_smmcpserver)
target_compile_definitions(bench_soundminer_link PRIVATE
  FAKE_SMMCPSERVER="$<TARGET_FILE:bench_fake_smmcpserver>")
