# Shared precompiled headers, for GCC builds.
#
# Most translation units parse the same heavy headers: Asio, fmt, the JSON
# library, and GoogleTest in the tests. Parsing them was about half the
# compile time of a test. They are compiled once per build into a
# precompiled header that every target reuses (one for the tests, one for the
# rest, so that test macros stay out of the service's code). A target whose
# flags do not fit a header falls back to parsing it as text. Clang refuses
# such a header outright instead, so the fuzz build (clang) goes without.

set(NF_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <unordered_map> <utility> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/read.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/write.hpp> <fmt/format.h> <nlohmann/json.hpp>)

# Creates nf_pch and, when the tests are built, nf_test_pch.
function(nf_add_shared_pch)
  add_library(nf_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_link_libraries(nf_pch PRIVATE Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                                       Threads::Threads)
  target_precompile_headers(nf_pch PRIVATE ${NF_PCH_HEADERS})
  if(BUILD_TESTING)
    add_library(nf_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
    target_link_libraries(nf_test_pch PRIVATE Boost::headers fmt::fmt
                          nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
    target_precompile_headers(nf_test_pch PRIVATE ${NF_PCH_HEADERS} <gtest/gtest.h>
                              <gmock/gmock.h>)
  endif()
endfunction()

# Lets every compiled target under DIR (recursively) reuse the shared header.
function(nf_use_shared_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR t MATCHES "^nf_(test_)?pch$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reuse)
      continue()
    endif()
    if(dir MATCHES "^${CMAKE_SOURCE_DIR}/tests" AND TARGET nf_test_pch)
      target_precompile_headers(${t} REUSE_FROM nf_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM nf_pch)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nf_use_shared_pch(${sub})
  endforeach()
endfunction()
