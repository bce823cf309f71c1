velmara_fuzz(rewrite_chunks SOURCES ${PROJECT_SOURCE_DIR}/fuzz/rewrite_chunks.cpp DEPENDS velmara_rewrite)
