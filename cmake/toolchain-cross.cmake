# Cross-compiling velmora for the appliance's ARM with Debian's cross compilers and a
# sysroot unpacked from the target architecture's Debian packages (scripts/cross makes it).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-cross.cmake \
#         -DVELMORA_CROSS_ARCH=arm64|armhf -DVELMORA_SYSROOT=DIR ...
#
# Libraries, headers and CMake package files come only from the sysroot; programs (npm,
# node, python) from the host. The C and C++ run-time (glibc, libstdc++) come from the
# cross toolchain's own tree, which matches the target's Debian release.

# try_compile projects read this file again without the cache; pass the two on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORA_CROSS_ARCH VELMORA_SYSROOT)
if(NOT VELMORA_CROSS_ARCH)
  set(VELMORA_CROSS_ARCH "$ENV{VELMORA_CROSS_ARCH}")
endif()
if(NOT VELMORA_SYSROOT)
  set(VELMORA_SYSROOT "$ENV{VELMORA_SYSROOT}")
endif()

if(VELMORA_CROSS_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(VELMORA_TRIPLET aarch64-linux-gnu)
  set(VELMORA_QEMU qemu-aarch64-static)
elseif(VELMORA_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR armv7l)
  set(VELMORA_TRIPLET arm-linux-gnueabihf)
  set(VELMORA_QEMU qemu-arm-static)
else()
  message(FATAL_ERROR "VELMORA_CROSS_ARCH must be arm64 or armhf (got \"${VELMORA_CROSS_ARCH}\")")
endif()
if(NOT VELMORA_SYSROOT OR NOT IS_DIRECTORY "${VELMORA_SYSROOT}/usr/lib/${VELMORA_TRIPLET}")
  message(FATAL_ERROR "VELMORA_SYSROOT (\"${VELMORA_SYSROOT}\") is not a ${VELMORA_CROSS_ARCH} sysroot; "
                      "scripts/cross ${VELMORA_CROSS_ARCH} makes one")
endif()

# GCC notes on 32-bit ARM that the passing of some aggregates changed in GCC 7.1; they
# matter only when linking with code built by an older GCC, which Debian 12 has none of,
# and would bury the warnings that do matter.
if(VELMORA_CROSS_ARCH STREQUAL "armhf")
  set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELMORA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMORA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMORA_TRIPLET})
set(CMAKE_SYSROOT ${VELMORA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${VELMORA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${VELMORA_SYSROOT}/usr/lib/${VELMORA_TRIPLET}/pkgconfig:${VELMORA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VELMORA_SYSROOT})

# Test discovery (gtest_discover_tests) and anything else that runs a target program at
# build time does so under user-mode emulation, with the sysroot's loader and libraries.
find_program(VELMORA_QEMU_PATH ${VELMORA_QEMU})
if(VELMORA_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_PATH} -L ${VELMORA_SYSROOT})
endif()

# The Debian architecture the package is made for.
set(VELMORA_DEB_ARCH ${VELMORA_CROSS_ARCH})
