velmara_fuzz(flac_blocks SOURCES flac_blocks.cpp DEPENDS velmara_codecs)
