# 64-bit Arm Linux (as on arm64 Android devices), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVA3C_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
