velmara_fuzz(swap_journal SOURCES ${PROJECT_SOURCE_DIR}/fuzz/swap_journal.cpp DEPENDS velmara_process)
