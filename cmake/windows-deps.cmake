# Dependencies of the Windows cross build (included by the top CMakeLists.txt
# when WIN32). Debian ships no Windows builds of libcurl or hiredis:
# - Boost (Asio, Beast), fmt and nlohmann-json are used header-only, from the
#   Debian headers, through an include folder of their own that links to
#   those three folders only (never the whole /usr/include, whose glibc
#   headers would shadow MinGW's);
# - zlib comes from libz-mingw-w64-dev (the static library);
# - hiredis is built from third_party/hiredis;
# - the registry client talks HTTP through WinHTTP instead of libcurl;
# - GoogleTest is built from Debian's sources in /usr/src/googletest.
if(CMAKE_CROSSCOMPILING)
  set(NF_DEPS_INCLUDE ${CMAKE_BINARY_DIR}/deps-include)
  file(MAKE_DIRECTORY ${NF_DEPS_INCLUDE})
  foreach(dir boost fmt nlohmann)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: install the Debian development package")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${NF_DEPS_INCLUDE}/${dir} SYMBOLIC)
  endforeach()

  add_library(nf_boost INTERFACE)
  target_include_directories(nf_boost SYSTEM INTERFACE ${NF_DEPS_INCLUDE})
  # Asio on Winsock; the Windows headers without their min/max macros.
  target_compile_definitions(nf_boost INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(nf_boost INTERFACE ws2_32 mswsock)
  add_library(Boost::boost ALIAS nf_boost)

  add_library(nf_fmt INTERFACE)
  target_include_directories(nf_fmt SYSTEM INTERFACE ${NF_DEPS_INCLUDE})
  target_compile_definitions(nf_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(fmt::fmt ALIAS nf_fmt)

  add_library(nf_json INTERFACE)
  target_include_directories(nf_json SYSTEM INTERFACE ${NF_DEPS_INCLUDE})
  add_library(nlohmann_json::nlohmann_json ALIAS nf_json)
else()
  # Building on Windows itself (MSYS2 MinGW-w64 or MSVC with vcpkg): the
  # packages' own CMake files. Not checked here (no Windows machine).
  find_package(Boost 1.74 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json REQUIRED)
  set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
               WIN32_LEAN_AND_MEAN NOMINMAX)
  set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
endif()

set(ZLIB_USE_STATIC_LIBS ON)
if(CMAKE_CROSSCOMPILING)
  find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
endif()
find_package(ZLIB REQUIRED)

# Static, no tests or examples; hiredis's sources stay as released.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(DISABLE_TESTS ON CACHE BOOL "" FORCE)
add_subdirectory(${PROJECT_SOURCE_DIR}/third_party/hiredis ${CMAKE_BINARY_DIR}/hiredis EXCLUDE_FROM_ALL)
# Its warnings are upstream's, not ours.
target_compile_options(hiredis PRIVATE -w)
# Its C files must be compiled one by one: its Winsock layer renames the
# socket calls with macros (connect -> win32_connect) that the file defining
# win32_connect must not see; batched into one unity file, win32_connect
# calls itself.
set_target_properties(hiredis PROPERTIES UNITY_BUILD OFF)
# The code includes <hiredis/hiredis.h>, as with the Debian package.
target_include_directories(hiredis INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/third_party>)
add_library(PkgConfig::HIREDIS ALIAS hiredis)

if(BUILD_TESTING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  if(CMAKE_CROSSCOMPILING)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
