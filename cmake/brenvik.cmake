# Libraries of the application: one static library per folder of pipeline/, platform/
# and shell/, built from every .cpp in it and linked to the layers it names below it.
#
#   brenvik_library(brenvik_speech DEPS brenvik_workers velmor)
function(brenvik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY BRENVIK_LIBRARIES ${name})
endfunction()

# A test binary from every *_test.cpp of the calling folder, run by ctest one case at a
# time.
#   brenvik_test(speech_tests DEPS brenvik_speech velmor_test_support)
#
# DESKTOP: the cases need the test rig's X display and sound server (started once per
# ctest run by the desktop_rig fixture; see tests/rig/).
function(brenvik_test name)
  cmake_parse_arguments(ARG "DESKTOP" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  set(props TIMEOUT 600 ${ARG_PROPERTIES})
  if(ARG_DESKTOP)
    list(APPEND props FIXTURES_REQUIRED desktop_rig RESOURCE_LOCK desktop
         ENVIRONMENT "BRENVIK_RIG_ENV=${CMAKE_BINARY_DIR}/rig/env")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  brenvik_note_threaded_tests(${name})
endfunction()

# The threaded tests run a second time under the race detector: ctest selects them by
# this pattern on their names, and the target threaded_tests builds only the programs
# whose sources declare such a test, so that pass compiles nothing it does not run.
set(BRENVIK_THREADED_TESTS "ComputePool|Threaded")
function(brenvik_note_threaded_tests target)
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} hits REGEX "TEST(_F|_P)?\\([^)]*(${BRENVIK_THREADED_TESTS})")
    if(hits)
      set_property(GLOBAL APPEND PROPERTY BRENVIK_THREADED_TEST_PROGRAMS ${target})
      return()
    endif()
  endforeach()
endfunction()
