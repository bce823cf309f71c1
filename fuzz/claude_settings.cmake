velmara_fuzz(claude_settings SOURCES ${PROJECT_SOURCE_DIR}/fuzz/claude_settings.cpp DEPENDS velmara_peers)
