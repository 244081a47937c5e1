# The type library read back through ITypeLib/ITypeInfo and compared member by member with
# what clients bind to. Included from server/com/CMakeLists.txt after typelib.cmake.
if(LRD_BUILD_TESTS)
  add_executable(typelib_check ${CMAKE_CURRENT_LIST_DIR}/typelib_check.cpp)
  # The expected device members come from the server's C++ interface declarations.
  target_include_directories(typelib_check PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(typelib_check PRIVATE oleaut32 ole32 uuid)
  add_dependencies(typelib_check lrd_typelib)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME typelib_check COMMAND ${LRD_WINE} $<TARGET_FILE:typelib_check> ${LRD_TYPELIB})
    # It takes none of the library's named locks, so it needs no RESOURCE_LOCK.
    set_tests_properties(typelib_check PROPERTIES LABELS wine FIXTURES_REQUIRED wineprefix
                         ENVIRONMENT "${LRD_WINE_ENV}" TIMEOUT 120)
  else()
    add_test(NAME typelib_check COMMAND typelib_check ${LRD_TYPELIB})
    set_tests_properties(typelib_check PROPERTIES TIMEOUT 120)
  endif()
  set_tests_properties(typelib_check PROPERTIES PASS_REGULAR_EXPRESSION "typelib check: ok")
endif()
