# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers, POSIX
# thread model (std::thread and std::mutex on winpthreads). Everything is
# linked statically, so the .exe files need no MinGW DLLs beside them.
#   cmake -S . -B build/windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NF_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NF_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only come from the MinGW root
# (zlib from libz-mingw-w64-dev); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${NF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later; -static takes libgcc, libstdc++ and winpthread in.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)
# MinGW's <time.h> then offers localtime_r and gmtime_r (on localtime_s).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
