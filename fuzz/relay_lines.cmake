velmara_fuzz(relay_lines SOURCES ${PROJECT_SOURCE_DIR}/fuzz/relay_lines.cpp DEPENDS velmara_peers)
