velmara_fuzz(wav_reader SOURCES ${PROJECT_SOURCE_DIR}/fuzz/wav_reader.cpp DEPENDS velmara_dual_mono)
