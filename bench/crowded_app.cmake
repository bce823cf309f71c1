add_executable(bench_crowded_app ${CMAKE_CURRENT_LIST_DIR}/crowded_app.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/page_session.cpp ${PROJECT_SOURCE_DIR}/tests/support/connection_crowd.cpp)
target_include_directories(bench_crowded_app PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_crowded_app PRIVATE velmara_shell Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
add_dependencies(bench_crowded_app velmara)
target_compile_definitions(bench_crowded_app PRIVATE VELMARA_BINARY="$<TARGET_FILE:velmara>")
