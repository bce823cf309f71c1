add_executable(bench_audio_corpus ${CMAKE_CURRENT_LIST_DIR}/audio_corpus.cpp)
target_link_libraries(bench_audio_corpus PRIVATE velmara_bench_support velmara_content)
target_compile_definitions(bench_audio_corpus PRIVATE
  VELMARA_AUDIO_CORPUS_SCRIPT="${PROJECT_SOURCE_DIR}/tests/support/make_audio_corpus")
