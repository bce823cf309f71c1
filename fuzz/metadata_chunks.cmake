velmara_fuzz(metadata_chunks SOURCES ${PROJECT_SOURCE_DIR}/fuzz/metadata_chunks.cpp DEPENDS velmara_codecs)
