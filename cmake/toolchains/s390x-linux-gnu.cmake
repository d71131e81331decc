# 64-bit big-endian IBM Z Linux, run under qemu-s390x: the byte-order check.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(ORVA3C_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
