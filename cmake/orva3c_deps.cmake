# The library's dependencies: yyjson (its CMake package, else pkg-config) and
# the platform's threads. cmake/orva3c-config.cmake.in finds them the same
# way for a consumer of the installed package.
find_package(Threads REQUIRED)
find_package(yyjson CONFIG QUIET)
if(NOT TARGET yyjson::yyjson)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(YYJSON REQUIRED IMPORTED_TARGET yyjson)
  add_library(yyjson::yyjson ALIAS PkgConfig::YYJSON)
endif()
