velmara_fuzz(decode_wall SOURCES ${PROJECT_SOURCE_DIR}/fuzz/decode_wall.cpp DEPENDS velmara_codecs)
