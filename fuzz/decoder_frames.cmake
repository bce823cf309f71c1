velmara_fuzz(decoder_frames SOURCES ${PROJECT_SOURCE_DIR}/fuzz/decoder_frames.cpp DEPENDS velmara_codecs)
