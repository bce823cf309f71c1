velmara_fuzz(mcp_lines SOURCES ${PROJECT_SOURCE_DIR}/fuzz/mcp_lines.cpp DEPENDS velmara_mcp)
