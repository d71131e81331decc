# The installed static library: a host links it beside its own code, so it
# must define the public functions and nothing else.
#
# Every unit is linked into one relocatable object (ld -r). Section groups
# are dissolved in that step (--force-group-allocation), so that the
# library's inline and template code is its own and no longer shares a COMDAT
# group with a host's copy of the same C++ template. objcopy then makes every
# defined symbol local except the names in cmake/exports.map. What remains
# undefined is what the host's link supplies: yyjson (the system library,
# as for the shared library), the C++ runtime and threads.

# The public names, one a line, as objcopy reads them.
file(READ ${ORVA_EXPORTS_MAP} _map)
string(REGEX REPLACE ".*global:(.*)local:.*" "\\1" _map "${_map}")
string(REGEX REPLACE "/\\*[^*]*\\*/" "" _map "${_map}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _names "${_map}")
list(LENGTH _names _count)
if(NOT _count EQUAL 73)
  message(FATAL_ERROR "cmake/exports.map names ${_count} functions, expected 73")
endif()
list(JOIN _names "\n" _names)
set(ORVA3C_PUBLIC_NAMES ${PROJECT_BINARY_DIR}/orva3c_public_names.txt)
file(WRITE ${ORVA3C_PUBLIC_NAMES} "${_names}\n")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVA_EXPORTS_MAP})

set(ORVA3C_STATIC_OBJECT ${PROJECT_BINARY_DIR}/orva3c_static.o)
add_custom_command(
  OUTPUT ${ORVA3C_STATIC_OBJECT}
  COMMAND ${CMAKE_LINKER} -r --force-group-allocation -o ${ORVA3C_STATIC_OBJECT} ${ORVA3C_OBJECTS}
  COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${ORVA3C_PUBLIC_NAMES} ${ORVA3C_STATIC_OBJECT}
  DEPENDS ${ORVA3C_OBJECTS} ${ORVA3C_PUBLIC_NAMES}
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the static library's one object (public names only)")

add_library(orva3c_static STATIC ${ORVA3C_STATIC_OBJECT})
set_source_files_properties(${ORVA3C_STATIC_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_target_properties(orva3c_static PROPERTIES OUTPUT_NAME ${ORVA_LIB_NAME}
                                               EXPORT_NAME orva3c_static
                                               LINKER_LANGUAGE CXX)
add_library(orva3c::orva3c_static ALIAS orva3c_static)

# What a host's link must add for the archive: the C++ runtime (named here,
# since a C host's link does not bring it), yyjson and threads.
if(CMAKE_SYSTEM_NAME STREQUAL "Android")
  set(_runtime c++_shared)
else()
  set(_runtime stdc++ m)
endif()
set(ORVA3C_STATIC_RUNTIME_LIBS ${_runtime} CACHE STRING
    "C++ runtime libraries a host links with the static library")
target_link_libraries(orva3c_static INTERFACE
    $<BUILD_INTERFACE:yyjson::yyjson> $<INSTALL_INTERFACE:yyjson::yyjson>
    Threads::Threads ${ORVA3C_STATIC_RUNTIME_LIBS})
target_include_directories(orva3c_static INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${ORVA3C_GENERATED_INCLUDE}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
