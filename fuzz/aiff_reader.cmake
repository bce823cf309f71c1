velmara_fuzz(aiff_reader SOURCES ${PROJECT_SOURCE_DIR}/fuzz/aiff_reader.cpp DEPENDS velmara_dual_mono)
