# 64-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# See mingw-w64.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTRIN_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
