# Shared part of the mingw-w64 toolchain files (mingw-w64-i686.cmake,
# mingw-w64-x86_64.cmake): Debian's cross compilers for Windows, with the
# POSIX thread model (std::thread and std::mutex work), everything linked
# statically so that the programs need no DLL of the toolchain, and the
# programs run through Wine where ctest or a build step runs one.
# The including file sets KESTRIN_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Windows)
# Windows 7 is the oldest system the layers target.
set(CMAKE_SYSTEM_VERSION 6.1)

set(CMAKE_C_COMPILER ${KESTRIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRIN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The wide-character Win32 functions, and no min/max macros.
set(_kestrin_definitions "-DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601")
# DWARF 4: lldb 14 misreads the range lists of DWARF 5 in Windows programs.
set(_kestrin_definitions "${_kestrin_definitions} -gdwarf-4")
set(CMAKE_C_FLAGS_INIT "${_kestrin_definitions}")
set(CMAKE_CXX_FLAGS_INIT "${_kestrin_definitions}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(KESTRIN_WINE NAMES wine)
if(KESTRIN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRIN_WINE})
endif()
