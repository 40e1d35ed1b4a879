# Links with lld when it is installed (scripts/setup installs it): it links
# the programs and tests, with their debug information, faster than GNU ld,
# and linking is what a build with a warm cache mostly does. HALVO_LLD=OFF
# links with the compiler's default.
option(HALVO_LLD "link with lld when it is installed" ON)
find_program(HALVO_LLD_PROGRAM ld.lld)
if(HALVO_LLD AND HALVO_LLD_PROGRAM)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld HALVO_LINKER_ACCEPTS_LLD)
  if(HALVO_LINKER_ACCEPTS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
