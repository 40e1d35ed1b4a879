add_compile_options(-Wall -Wextra -Wpedantic -Wformat=2 -Wno-missing-field-initializers)
# clang (the fuzz build) has no -Wshadow=local.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
endif()
option(HALVO_WERROR "treat warnings as errors" OFF)
if(HALVO_WERROR)
  add_compile_options(-Werror)
endif()
