# Named apart from Soundminer: the 1.x clean-up refuses to run while a program whose name holds
# "soundminer" runs, and the suites run this target beside the tests of that clean-up.
velmara_fuzz(record_rows SOURCES ${PROJECT_SOURCE_DIR}/fuzz/record_rows.cpp DEPENDS velmara_sources)
