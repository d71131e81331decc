# `cmake --build --preset default --target docs`: the API reference from the
# public headers (build/.../docs/html/index.html), when Doxygen is installed.
# Any Doxygen warning fails the target.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(ORVA3C_DOXYGEN_INPUT "")
  foreach(h ${ORVA3C_PUBLIC_HEADERS})
    get_filename_component(h ${h} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    string(APPEND ORVA3C_DOXYGEN_INPUT " \"${h}\"")
  endforeach()
  configure_file(docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DEPENDS ${ORVA3C_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/docs/mainpage.md
    COMMENT "Doxygen: docs/html/index.html"
    VERBATIM)
endif()
