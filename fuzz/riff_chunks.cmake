velmara_fuzz(riff_chunks SOURCES ${PROJECT_SOURCE_DIR}/fuzz/riff_chunks.cpp DEPENDS velmara_codecs)
