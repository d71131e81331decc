# The installed static library: a host links it beside its own code, so it
# must define the public functions and nothing else.
#
# Every unit is linked into one relocatable object (-r, through the compiler
# driver, so that the target's own linker does it). Section groups are
# dissolved in that step (--force-group-allocation), so that the library's
# inline and template code is its own and no longer shares a COMDAT group
# with a host's copy of the same C++ template; objcopy then makes every
# defined symbol local except the names in cmake/exports.map. A linker
# without that option (lld 14, for one) keeps the groups: then only the
# hidden symbols are made local (today that leaves the same 73 names); a C++
# library template instantiated with default visibility would stay global
# and weak, as in any C++ object, so that its group still merges with a
# host's. What remains undefined is what the host's link supplies: yyjson
# (the system library, as for the shared library), the C++ runtime and
# threads.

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

include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--force-group-allocation ORVA3C_LINKER_DISSOLVES_GROUPS)
set(_relink ${CMAKE_CXX_COMPILER} -nostdlib -r)
if(CMAKE_CXX_COMPILER_TARGET)
  list(APPEND _relink --target=${CMAKE_CXX_COMPILER_TARGET})
endif()
if(ORVA3C_LINKER_DISSOLVES_GROUPS)
  list(APPEND _relink -Wl,--force-group-allocation)
  set(_localize --keep-global-symbols=${ORVA3C_PUBLIC_NAMES})
else()
  message(STATUS "The linker keeps section groups: the static library keeps the "
                 "C++ library's weak template instantiations global")
  set(_localize --localize-hidden)
endif()

set(ORVA3C_STATIC_OBJECT ${PROJECT_BINARY_DIR}/orva3c_static.o)
add_custom_command(
  OUTPUT ${ORVA3C_STATIC_OBJECT}
  COMMAND ${_relink} -o ${ORVA3C_STATIC_OBJECT} ${ORVA3C_OBJECTS}
  COMMAND ${CMAKE_OBJCOPY} ${_localize} ${ORVA3C_STATIC_OBJECT}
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
    $<INSTALL_INTERFACE:${ORVA3C_INSTALL_INCLUDEDIR}>)
