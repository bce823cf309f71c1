velmara_fuzz(settings_json SOURCES ${PROJECT_SOURCE_DIR}/fuzz/settings_json.cpp DEPENDS velmara_preferences)
