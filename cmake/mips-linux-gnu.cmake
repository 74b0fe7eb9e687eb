# Cross build for 32-bit big-endian MIPS Linux with Debian's mips-linux-gnu
# toolchain. Programs built here run under QEMU user emulation, so ctest
# runs the target's tests with no extra step.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

# Debian's cross compiler finds its headers and libraries under this
# directory by itself; QEMU takes the target's loader and libraries from it.
set(QEL_MIPS_ROOT /usr/mips-linux-gnu)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)
set(CMAKE_NM mips-linux-gnu-nm CACHE FILEPATH "")
set(CMAKE_READELF mips-linux-gnu-readelf CACHE FILEPATH "")
set(CMAKE_STRIP mips-linux-gnu-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${QEL_MIPS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the root: a staging prefix given in CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips -L ${QEL_MIPS_ROOT})

# What the library's ELF header must say, checked by the tests.
set(QEL_EXPECTED_ELF_HEADER "Class: +ELF32|Data: +2.s complement, big endian|Machine: +MIPS")
