# Cross build for Linux arm64 with Debian's g++-aarch64-linux-gnu (its C and
# C++ runtimes live in /usr/aarch64-linux-gnu). The libraries the build links
# come from a private sysroot of extracted arm64 packages
# (LINETALLY_ARM64_SYSROOT; scripts/arm64-sysroot makes it), header-only
# Boost from the system's /usr/include. The tests run under qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(LINETALLY_ARM64_SYSROOT "" CACHE PATH "Extracted arm64 library packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINETALLY_ARM64_SYSROOT)
set(_sysroot_libs ${LINETALLY_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${LINETALLY_ARM64_SYSROOT}/lib/aarch64-linux-gnu)

# Libraries and package files from the sysroot (the system has no arm64
# ones), headers from there or /usr/include, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${LINETALLY_ARM64_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${LINETALLY_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LINETALLY_ARM64_SYSROOT}")
# Shared libraries find the libraries they need (libspng: libz; libcurl:
# nghttp2, Kerberos, LDAP, GnuTLS, ...) there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_sysroot_libs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_sysroot_libs}")

# Test programs run (also to list their tests) under qemu, with the cross
# loader and the sysroot's libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env QEMU_LD_PREFIX=/usr/aarch64-linux-gnu LD_LIBRARY_PATH=${_sysroot_libs} qemu-aarch64-static)
# The tests' own child programs (lomasim) are arm64 too: the test helpers
# start them through qemu, which the children inherit the settings above from.
set(LINETALLY_TEST_PROGRAM_EMULATOR qemu-aarch64-static)
