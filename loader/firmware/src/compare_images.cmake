# Fails unless the tables just built from the firmware sources equal the committed ones.
foreach(name firmware_images.c firmware_image_counts.h)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILT}/${name} ${COMMITTED}/${name}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the committed table differs from the SDCC build in ${BUILT}; "
                        "rebuild target update_firmware_images after changing the firmware")
  endif()
endforeach()
message(STATUS "both image tables match the SDCC build")
