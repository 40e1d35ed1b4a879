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
  add_link_options(-fsanitize=thread)
elseif(NOT HALVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALVO_SANITIZE must be address, thread or empty")
endif()
