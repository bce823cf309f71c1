# velmara_module(<name> SOURCES ... [DEPENDS ...])
#   A static library velmara_<name> whose headers sit beside its sources and are
#   included from the src/ root ("app/result.h").
function(velmara_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(velmara_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velmara_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmara_${name} PUBLIC ${ARG_DEPENDS})
  target_compile_options(velmara_${name} PRIVATE ${VELMARA_FUZZ_INSTRUMENTATION})
endfunction()

# What every test runs with: leaks reported at exit (outside libraries' known ones suppressed in
# tests/lsan.supp), undefined behaviour with its stack, and the race detector's suppressions of
# outside libraries for the thread-sanitizer build.
set(VELMARA_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1"
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp:second_deadlock_stack=1")

# velmara_test(<name> SOURCES ... [DEPENDS ...] [RESOURCE_LOCK <resource>] [FIXTURES <fixture>])
#   A GoogleTest executable registered with CTest; tests/support is on its include path. Tests
#   that share a RESOURCE_LOCK (processes every test of it can see) never run at the same time;
#   FIXTURES names a CTest fixture (a setup test) every test of the executable needs. Suites of
#   the folders in VELMARA_TSAN_SUITES carry the label tsan and belong to the target tsan_suites.
function(velmara_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK;FIXTURES" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} velmara_test_main GTest::gmock GTest::gtest)
  if(VELMARA_SANITIZE_THREAD)
    # The race detector's build runs TBB's work on its caller (the file says why).
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/serial_tbb.cpp)
    target_link_libraries(${name} PRIVATE TBB::tbb)
  endif()
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_FIXTURES)
    list(APPEND lock FIXTURES_REQUIRED ${ARG_FIXTURES})
  endif()
  file(RELATIVE_PATH suite ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  if(suite IN_LIST VELMARA_TSAN_SUITES)
    list(APPEND lock LABELS tsan)
    add_dependencies(tsan_suites ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${lock})
  # The discovery's PROPERTIES keep only the first item of a list value, so the environment is set
  # on the discovered tests by a script CTest runs after the discovery's own.
  set(environment ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${environment}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${VELMARA_SANITIZER_ENVIRONMENT}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment})
endfunction()

# velmara_add_subdirectories(<dir>...)
#   Adds each listed folder that already has a CMakeLists.txt, so modules can land one by one.
function(velmara_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
