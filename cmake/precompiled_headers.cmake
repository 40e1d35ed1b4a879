# The test framework's headers, compiled once per build instead of once per
# test source: every library and program below the test folders reuses
# halvo_test_precompiled_headers (halvo_use_precompiled_headers, called once
# by the top-level CMakeLists.txt after every target exists), so new tests
# need nothing of their own. HALVO_PCH=OFF compiles without it, which is
# also how to check that a test includes what it uses.
#
# Only headers that nearly every source of those targets includes belong
# here: gcc loads the whole precompiled file (over 100 MB with debug
# information) into every source, which costs a small source more than
# parsing what it includes. The other heavy headers (nlohmann/json, fmt,
# CLI11, the HTTP library) each appear in a minority of the sources, and
# their sources spend most of their time generating code, not parsing, so
# precompiling them made the build slower.
option(HALVO_PCH "precompile the test framework's headers" ON)

set(HALVO_TEST_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
# What those headers need on the command line (their macros must be the
# same where the headers are precompiled and where they are used).
set(HALVO_TEST_PCH_LIBS GTest::gmock)

function(halvo_add_test_precompiled_headers)
  set(source ${CMAKE_BINARY_DIR}/test_precompiled_headers.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Only carries the precompiled headers.\n")
  add_library(halvo_test_precompiled_headers OBJECT ${source})
  target_link_libraries(halvo_test_precompiled_headers PRIVATE ${HALVO_TEST_PCH_LIBS})
  target_precompile_headers(halvo_test_precompiled_headers PRIVATE ${HALVO_TEST_PCH_HEADERS})
endfunction()

# Makes every library and program below DIR reuse the test framework's
# precompiled headers.
function(halvo_use_precompiled_headers dir)
  if(NOT HALVO_PCH OR NOT HALVO_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET halvo_test_precompiled_headers)
    halvo_add_test_precompiled_headers()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_precompile_headers(${t} REUSE_FROM halvo_test_precompiled_headers)
      target_link_libraries(${t} PRIVATE ${HALVO_TEST_PCH_LIBS})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    halvo_use_precompiled_headers(${sub})
  endforeach()
endfunction()
