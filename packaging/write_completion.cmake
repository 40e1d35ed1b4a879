# cmake -DCLI=... -DSHELL_NAME=bash|zsh -DOUT=file -P write_completion.cmake
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${CLI}" completion ${SHELL_NAME} OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.tmp")
  message(FATAL_ERROR "${CLI} completion ${SHELL_NAME} failed: ${status}")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
