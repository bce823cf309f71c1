velmara_fuzz(wavpack_decode SOURCES wavpack_decode.cpp DEPENDS velmara_codex)
