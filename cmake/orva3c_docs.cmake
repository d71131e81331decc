# `cmake --build --preset default --target docs`: the API reference from the
# public headers (build/.../docs/html/index.html), when Doxygen is installed.
# Any Doxygen warning fails the target. In a parent project the target is
# orva3c_docs, so as not to take the parent's name.
find_package(Doxygen QUIET)
if(PROJECT_IS_TOP_LEVEL)
  set(ORVA3C_DOCS_TARGET docs)
else()
  set(ORVA3C_DOCS_TARGET orva3c_docs)
endif()
if(DOXYGEN_FOUND)
  set(ORVA3C_DOXYGEN_INPUT "")
  foreach(h ${ORVA3C_PUBLIC_HEADERS})
    get_filename_component(h ${h} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    string(APPEND ORVA3C_DOXYGEN_INPUT " \"${h}\"")
  endforeach()
  configure_file(docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(${ORVA3C_DOCS_TARGET}
    COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    DEPENDS ${ORVA3C_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/docs/mainpage.md
    COMMENT "Doxygen: docs/html/index.html"
    VERBATIM)
  orva3c_summary("API reference" "target ${ORVA3C_DOCS_TARGET} (Doxygen ${DOXYGEN_VERSION})")
else()
  orva3c_summary("API reference" "left out: Doxygen not found")
endif()
