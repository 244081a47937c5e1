# Builds the two 8051 images with SDCC and turns them into the driver's tables.
# cmake -DSDCC=... -DPACKIHX=... -DHEX2TABLE=... -DSRC=<this folder> -DOUT=<folder> -P build_images.cmake
#
# The chip has one 8 KiB memory for code and data, of which the first 0x1B40 bytes are
# internal RAM. Code starts at 0; the programs' external data (buffers, the serial string)
# sits at 0x1800..0x1B3F, so an image must end below 0x1800.
foreach(var SDCC PACKIHX HEX2TABLE SRC OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_images.cmake: ${var} not set")
  endif()
endforeach()

set(CODE_LIMIT 0x1800)
set(FLAGS -mmcs51 --model-small --std-c11 --opt-code-size --fomit-frame-pointer)
set(LINK_FLAGS --code-loc 0x0000 --code-size ${CODE_LIMIT} --xram-loc 0x1800 --xram-size 0x340
    --iram-size 256)

# The file with main comes first: the interrupt vectors are built from it.
set(MAIN_SOURCES main_image.c descriptors.c serial.c ep0.c requests.c bridge.c ezusb/hal_usb.c
    ezusb/hal_io.c)
set(LOADER_SOURCES loader_image.c ep0.c ezusb/hal_usb.c)

function(build_image name defines)
  set(dir ${OUT}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(rels)
  foreach(src ${ARGN})
    get_filename_component(base ${src} NAME_WE)
    execute_process(COMMAND ${SDCC} ${FLAGS} ${defines} -c ${SRC}/${src} -o ${dir}/${base}.rel
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "sdcc failed on ${src}")
    endif()
    list(APPEND rels ${base}.rel)
  endforeach()
  execute_process(COMMAND ${SDCC} ${FLAGS} ${LINK_FLAGS} ${rels} -o ${name}.ihx
                  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "sdcc could not link the ${name} image below ${CODE_LIMIT}")
  endif()
  execute_process(COMMAND ${PACKIHX} ${dir}/${name}.ihx OUTPUT_FILE ${OUT}/${name}.hex
                  ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packihx failed on the ${name} image")
  endif()
endfunction()

build_image(main "" ${MAIN_SOURCES})
build_image(loader "-DFW_LOADER_IMAGE" ${LOADER_SOURCES})

execute_process(COMMAND ${HEX2TABLE} --images ${OUT}/main.hex ${OUT}/loader.hex ${CODE_LIMIT}
                        ${OUT}/firmware_images.c ${OUT}/firmware_image_counts.h
                OUTPUT_VARIABLE report ERROR_VARIABLE errors RESULT_VARIABLE rc)
file(WRITE ${OUT}/size_report.txt "${report}")
message("8051 images:\n${report}${errors}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the images do not fit")
endif()
