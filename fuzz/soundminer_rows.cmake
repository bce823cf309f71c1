velmara_fuzz(soundminer_rows SOURCES ${PROJECT_SOURCE_DIR}/fuzz/soundminer_rows.cpp DEPENDS velmara_sources)
