# The COM server under Wine: registration, creation by ProgID, a C++ client's road and a
# script client on the virtual-meter library, unregistration. All in one Wine prefix and
# one at a time (the server's registration and the library's named locks are shared).
if(NOT (TARGET Lumorand2DLLServer AND LRD_BUILD_TESTS AND CMAKE_CROSSCOMPILING))
  return()
endif()

set(LRD_COM_RUN ${CMAKE_CURRENT_BINARY_DIR}/road)
add_executable(progid_check tests/progid_check.cpp)
target_link_libraries(progid_check PRIVATE ole32 oleaut32 uuid)
add_executable(road_client tests/road_client.cpp ${LRD_COM_GENERATED}/Lumorand2DLLServer_i.c)
target_include_directories(road_client PRIVATE ${LRD_COM_GENERATED} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(road_client PRIVATE ole32 oleaut32 uuid user32)
set_target_properties(progid_check road_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LRD_COM_RUN})
# The virtual meter stands in for the library beside the clients.
add_custom_command(
  OUTPUT ${LRD_COM_RUN}/Lumorand2Lib.dll ${LRD_COM_RUN}/collection.vbs
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LRD_COM_RUN}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Lumorand2LibVirtualMeter> ${LRD_COM_RUN}/Lumorand2Lib.dll
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/tests/collection.vbs ${LRD_COM_RUN}/collection.vbs
  DEPENDS Lumorand2LibVirtualMeter ${CMAKE_CURRENT_SOURCE_DIR}/tests/collection.vbs)
add_custom_target(com_client_files ALL DEPENDS ${LRD_COM_RUN}/Lumorand2Lib.dll ${LRD_COM_RUN}/collection.vbs)
add_dependencies(road_client com_client_files Lumorand2DLLServer)

function(lrd_com_test name)
  set_tests_properties(${name} PROPERTIES LABELS wine ENVIRONMENT "${LRD_WINE_ENV}" RESOURCE_LOCK wine_named_objects
                       TIMEOUT 180)
endfunction()

add_test(NAME com_register COMMAND ${LRD_WINE} regsvr32 /s Lumorand2DLLServer.dll
         WORKING_DIRECTORY $<TARGET_FILE_DIR:Lumorand2DLLServer>)
lrd_com_test(com_register)
set_tests_properties(com_register PROPERTIES FIXTURES_SETUP com_registered FIXTURES_REQUIRED wineprefix)

add_test(NAME com_progids COMMAND ${LRD_WINE} $<TARGET_FILE:progid_check> WORKING_DIRECTORY ${LRD_COM_RUN})
add_test(NAME com_road COMMAND ${LRD_WINE} $<TARGET_FILE:road_client> WORKING_DIRECTORY ${LRD_COM_RUN})
add_test(NAME com_script COMMAND ${LRD_WINE} cscript //nologo collection.vbs WORKING_DIRECTORY ${LRD_COM_RUN})
set_tests_properties(com_progids PROPERTIES PASS_REGULAR_EXPRESSION "progids: ok")
set_tests_properties(com_road PROPERTIES PASS_REGULAR_EXPRESSION "com road: ok" FAIL_REGULAR_EXPRESSION "FAILED")
# cscript under Wine exits 0 even on a script error: only the closing line counts.
set_tests_properties(com_script PROPERTIES PASS_REGULAR_EXPRESSION "script: ok" FAIL_REGULAR_EXPRESSION "FAILED")
foreach(t com_progids com_road com_script)
  lrd_com_test(${t})
  set_tests_properties(${t} PROPERTIES FIXTURES_REQUIRED "wineprefix;com_registered")
endforeach()

add_test(NAME com_unregister
         COMMAND sh -c "${LRD_WINE} regsvr32 /u /s Lumorand2DLLServer.dll && ${LRD_WINE} '$<TARGET_FILE:progid_check>' --absent"
         WORKING_DIRECTORY $<TARGET_FILE_DIR:Lumorand2DLLServer>)
lrd_com_test(com_unregister)
set_tests_properties(com_unregister PROPERTIES FIXTURES_CLEANUP com_registered FIXTURES_REQUIRED wineprefix
                     PASS_REGULAR_EXPRESSION "progids: ok")

# The version resource: file and product version, and the self-registration mark.
add_test(NAME com_version_resource
         COMMAND sh -c "r=$(strings -el '$<TARGET_FILE:Lumorand2DLLServer>') && for t in FileVersion ProductVersion 1.11 OLESelfRegister; do echo \"$r\" | grep -qF \"$t\" || { echo \"missing: $t\"; exit 1; }; done && echo 'version resource: ok'")
set_tests_properties(com_version_resource PROPERTIES LABELS wine PASS_REGULAR_EXPRESSION "version resource: ok")
