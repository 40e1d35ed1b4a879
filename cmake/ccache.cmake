# Compiles through ccache when it is installed (scripts/setup installs it).
# The cache lives where ccache keeps it by default, outside the clone
# (~/.cache/ccache, or CCACHE_DIR), so a later build of another clone on the
# same machine reuses it. Paths below the source folder are hashed relative
# to it and the working folder is left out, so two clones in different
# folders share their entries. Precompiled headers are cached too: ccache
# only needs to know that their timestamps and the macros they define may
# differ between clones. HALVO_CCACHE=OFF compiles without it.
option(HALVO_CCACHE "compile through ccache when it is installed" ON)
find_program(HALVO_CCACHE_PROGRAM ccache)
if(HALVO_CCACHE AND HALVO_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${HALVO_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  # __FILE__ (in every test assertion) names sources relative to the source
  # folder, so the preprocessed test sources of two clones are the same.
  add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()
