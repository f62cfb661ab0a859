# Cross build for Windows x64 with Debian's MinGW-w64 compilers (the "posix"
# thread model, so std::thread and std::jthread work). Every executable is
# linked statically and needs only the DLLs that Windows itself ships.
#
# LINETALLY_WINDOWS_DEPS names the folder where scripts/windows-deps built
# the libraries for the target (simdjson, qrcodegen, libspng, yaml-cpp,
# GoogleTest, libxlsxwriter, OpenSSL, Paho MQTT C, libcurl) and linked the Boost headers; zlib comes from Debian's
# libz-mingw-w64-dev under /usr/x86_64-w64-mingw32. Nothing of the host's
# own include or library folders is searched.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LINETALLY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LINETALLY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LINETALLY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LINETALLY_MINGW_TRIPLE}-windres)

# try_compile re-reads this file in a fresh project: pass the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LINETALLY_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${LINETALLY_MINGW_TRIPLE})
if(LINETALLY_WINDOWS_DEPS)
  # OpenSSL, Paho C and libcurl each have a folder of their own.
  list(APPEND CMAKE_FIND_ROOT_PATH ${LINETALLY_WINDOWS_DEPS} ${LINETALLY_WINDOWS_DEPS}/openssl
       ${LINETALLY_WINDOWS_DEPS}/paho ${LINETALLY_WINDOWS_DEPS}/curl)
  # Only Boost's own folder, never the host's /usr/include beside it.
  set(Boost_INCLUDE_DIR ${LINETALLY_WINDOWS_DEPS}/boost-include CACHE PATH "Boost headers for the target")
  set(ENV{PKG_CONFIG_LIBDIR} ${LINETALLY_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
# The static zlib: the import library beside it would tie the program to zlib1.dll.
set(ZLIB_LIBRARY /usr/${LINETALLY_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "static zlib for the target")
set(ZLIB_INCLUDE_DIR /usr/${LINETALLY_MINGW_TRIPLE}/include CACHE PATH "zlib headers for the target")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (and GoogleTest's test listing) run under Debian's wine64.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
