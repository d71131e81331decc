# What tests/system/test_exports.cpp needs beyond the common test settings: the
# static library, nm for the target, and cmake to install the build into a
# temporary prefix. Test programs are discovered through the emulator when
# cross-compiling (CMAKE_CROSSCOMPILING_EMULATOR), as CTest runs them.
if(TARGET test_exports)
  add_dependencies(test_exports orva3c_static)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Android")
    set(_shared lib${ORVA_LIB_NAME}.so.${PROJECT_VERSION})
  else()
    set(_shared lib${ORVA_LIB_NAME}.so)
  endif()
  target_compile_definitions(test_exports PRIVATE
      ORVA3C_STATIC_PATH="$<TARGET_FILE:orva3c_static>"
      ORVA3C_STATIC_FILE="$<TARGET_FILE_NAME:orva3c_static>"
      ORVA3C_SHARED_FILE="${_shared}"
      ORVA3C_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
      ORVA3C_NM="${CMAKE_NM}"
      ORVA3C_CMAKE="${CMAKE_COMMAND}")
endif()
