# HALVO_BUILD_FUZZ=ON (clang only) builds the libFuzzer targets under fuzz/.
# Everything in that build is compiled with the fuzzer's coverage hooks and
# ASan+UBSan, so the libraries a target exercises report what they do wrong;
# only the fuzz targets themselves link libFuzzer's driver.
#
# In every other build with tests, each target's entry point is linked with a
# small replay driver instead, and a CTest entry feeds it the seed corpus and
# the inputs of crashes fixed before.
option(HALVO_BUILD_FUZZ "build the libFuzzer targets (needs clang)" OFF)
if(HALVO_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVO_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(NOT HALVO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "HALVO_BUILD_FUZZ brings its own sanitizers; leave HALVO_SANITIZE empty")
  endif()
  # Line tables (-g1) are all a crash report needs.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

set(HALVO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/../fuzz)

# halvo_fuzz_target(NAME SOURCES a.cc LIBS lib1 lib2)
# NAME_fuzz is the libFuzzer binary (fuzz builds); NAME_replay runs the files
# of fuzz/corpus/NAME and fuzz/regressions/NAME through the same entry point
# (builds with tests), as the CTest entry fuzz_replay.NAME. The replay driver
# is compiled once for all of them.
function(halvo_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(HALVO_BUILD_FUZZ)
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    add_dependencies(halvo_fuzz_targets ${name}_fuzz)
  endif()
  if(HALVO_BUILD_TESTS)
    if(NOT TARGET halvo_fuzz_replay_main)
      add_library(halvo_fuzz_replay_main OBJECT ${HALVO_FUZZ_DIR}/replay_main.cc)
    endif()
    add_executable(${name}_replay ${F_SOURCES})
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} halvo_fuzz_replay_main)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${name}_replay ${HALVO_FUZZ_DIR}/corpus/${name} ${HALVO_FUZZ_DIR}/regressions/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
