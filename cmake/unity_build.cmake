# Compiles each library, program and test in batches of sources (unity
# builds): the heavy headers (nlohmann/json, fmt, CLI11, the HTTP library)
# are parsed and their templates instantiated once per batch instead of
# once per source, which halves the compile time of a build from scratch.
# A batch is one translation unit, so names in anonymous namespaces must
# differ between the sources of a target. HALVO_UNITY=OFF compiles every
# source on its own (also how to check that a source includes what it
# uses).
option(HALVO_UNITY "compile the sources of each target in batches" ON)
set(CMAKE_UNITY_BUILD ${HALVO_UNITY})
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
# g++ takes a source included by its batch for a header, and warns about a
# class of the source whose member has a type from the source's anonymous
# namespace; in a source that is its own translation unit that is fine.
if(HALVO_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-subobject-linkage)
endif()
