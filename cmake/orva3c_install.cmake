# cmake --install BUILD [--prefix P]: the shared and static libraries, the
# public headers (in include/orva3c/), the manual page, the CMake package (orva3c::orva3c, orva3c::orva3c_static),
# orva3c.pc / orva3c-static.pc and the orva3 tool. Everything installed is
# relocatable: the package and the pkg-config files find their prefix from
# where they lie, and orva3 finds the library through $ORIGIN.
include(CMakePackageConfigHelpers)

set(ORVA3C_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orva3c)
set(ORVA3C_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS orva orva3c_static EXPORT orva3c-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${ORVA3C_INSTALL_INCLUDEDIR})
# The headers in a folder of their own: generic names such as nubex.h must
# not land beside another package's headers in PREFIX/include.
install(FILES ${ORVA3C_PUBLIC_HEADERS} DESTINATION ${ORVA3C_INSTALL_INCLUDEDIR})

install(EXPORT orva3c-targets NAMESPACE orva3c:: FILE orva3c-targets.cmake
        DESTINATION ${ORVA3C_CMAKE_DIR})
configure_package_config_file(cmake/orva3c-config.cmake.in
                              ${PROJECT_BINARY_DIR}/orva3c-config.cmake
                              INSTALL_DESTINATION ${ORVA3C_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orva3c-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orva3c-config.cmake
              ${PROJECT_BINARY_DIR}/orva3c-config-version.cmake
        DESTINATION ${ORVA3C_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH ORVA3C_PC_TO_PREFIX /prefix/${ORVA3C_PKGCONFIG_DIR} /prefix)
set(ORVA3C_PC_RUNTIME "")
foreach(lib ${ORVA3C_STATIC_RUNTIME_LIBS})
  string(APPEND ORVA3C_PC_RUNTIME " -l${lib}")
endforeach()
foreach(pc orva3c orva3c-static)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${ORVA3C_PKGCONFIG_DIR})
endforeach()

# The tool finds the installed library beside it ($ORIGIN/../lib), never the
# build tree.
if(TARGET orva3)
  file(RELATIVE_PATH _bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orva3 PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
  target_link_options(orva3 PRIVATE -Wl,--enable-new-dtags)
  install(TARGETS orva3 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_BINARY_DIR}/tools/orva3.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
