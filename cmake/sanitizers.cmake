# HALVO_SANITIZE=address builds with ASan+UBSan, HALVO_SANITIZE=thread with TSan.
set(HALVO_SANITIZE "" CACHE STRING "sanitizer build: address or thread")
if(HALVO_SANITIZE STREQUAL "address")
  # g++ leaves float-cast-overflow out of "undefined"; a float from outside
  # cast to an integer is just the fault it finds.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
elseif(HALVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # -O1 rather than the optimised build types' -O2: it compiles faster,
  # and the tests spend their time in TSan's runtime, not in our code.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O1)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT HALVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVO_SANITIZE must be address, thread or empty")
endif()

# A sanitizer's report needs each frame's file and line, which line tables
# give; full debug information makes these builds about a third slower to
# compile and link.
option(HALVO_SANITIZE_FULL_DEBUG_INFO "full debug information in sanitizer builds" OFF)
if(NOT HALVO_SANITIZE STREQUAL "" AND NOT HALVO_SANITIZE_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# Adds the TSan suppressions (see the .cc file) to every program below DIR
# (tests, the agent, the CLI, the development device), so that the programs
# the tests start get them too, and the cpp-httplib warm-up to the test
# programs only: no production program links cpp-httplib. Called once by the
# top-level CMakeLists.txt after every target exists.
set(HALVO_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cc)
set(HALVO_TSAN_HTTPLIB_WARMUP ${CMAKE_CURRENT_LIST_DIR}/tsan_httplib_warmup.cc)
set(HALVO_TESTS_DIR ${CMAKE_SOURCE_DIR}/tests)
function(halvo_add_tsan_suppressions dir)
  if(NOT HALVO_SANITIZE STREQUAL "thread")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${t} PRIVATE ${HALVO_TSAN_SUPPRESSIONS})
      cmake_path(IS_PREFIX HALVO_TESTS_DIR "${dir}" NORMALIZE under_tests)
      if(under_tests)
        target_sources(${t} PRIVATE ${HALVO_TSAN_HTTPLIB_WARMUP})
        target_link_libraries(${t} PRIVATE PkgConfig::HTTPLIB)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    halvo_add_tsan_suppressions(${sub})
  endforeach()
endfunction()
