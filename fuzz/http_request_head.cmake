velmara_fuzz(http_request_head SOURCES ${PROJECT_SOURCE_DIR}/fuzz/http_request_head.cpp DEPENDS velmara_shell)
