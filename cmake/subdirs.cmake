# Adds every subfolder of DIR that has a CMakeLists.txt, in name order.
# Folders without one are searched further down, so intermediate folders
# (tests/agent, src/device) need no CMakeLists.txt of their own.
function(halvo_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child})
    if(EXISTS ${path}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    elseif(IS_DIRECTORY ${path})
      halvo_add_subdirs(${dir}/${child})
    endif()
  endforeach()
endfunction()
