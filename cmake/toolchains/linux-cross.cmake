# Shared part of the Linux cross toolchains: Debian's cross compiler for
# ORVA3C_CROSS_TRIPLET, the target's yyjson and GoogleTest from the tree that
# scripts/setup.sh unpacks ($ORVA3C_CROSS_ROOT, default /opt/orva3c-cross),
# and qemu-user to run the target's programs (tests, test discovery, and the
# tools the tests start).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ORVA3C_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVA3C_CROSS_TRIPLET}-g++)

if(DEFINED ENV{ORVA3C_CROSS_ROOT})
  set(_cross_root $ENV{ORVA3C_CROSS_ROOT})
else()
  set(_cross_root /opt/orva3c-cross)
endif()
set(ORVA3C_TARGET_ROOT ${_cross_root}/${ORVA3C_CROSS_TRIPLET}/usr)

# Libraries, headers and packages come from the target's trees only.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVA3C_CROSS_TRIPLET} ${ORVA3C_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH /)

# qemu-user loads the target's C library from the cross compiler's tree.
find_program(ORVA3C_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVA3C_QEMU} -L /usr/${ORVA3C_CROSS_TRIPLET})

# pkg-config answers for the target only (the host's .pc files name host
# libraries).
set(ENV{PKG_CONFIG_LIBDIR} ${ORVA3C_TARGET_ROOT}/lib/${ORVA3C_CROSS_TRIPLET}/pkgconfig:${ORVA3C_TARGET_ROOT}/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${_cross_root}/${ORVA3C_CROSS_TRIPLET})
