velmara_fuzz(flac_decode SOURCES flac_decode.cpp DEPENDS velmara_dual_mono)
