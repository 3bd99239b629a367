# Helpers every module and test folder uses.
#
#   brelt_library(<name> SOURCES ... [POSIX_SOURCES ...] [WIN_SOURCES ...] [DEPS ...])
#       static library brelt_<name>; headers are included as "<module>/<file>.h".
#   brelt_test(<name> SOURCES ... [DEPS ...])
#       GoogleTest executable test_<name>, registered once with ctest as unit.<name>
#       (under wine for the Windows build).
#   brelt_fuzzer(<name> SOURCES ... [DEPS ...])
#       libFuzzer harness fuzz_<name>, only in the fuzz build.

set(BRELT_WARNINGS -Wall -Wextra -Wno-unused-parameter)

if(BRELT_SANITIZE AND BRELT_TSAN)
  message(FATAL_ERROR "BRELT_SANITIZE and BRELT_TSAN exclude each other: ThreadSanitizer cannot share a process with AddressSanitizer")
endif()

if(BRELT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(BRELT_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(BRELT_FUZZ)
  # libstdc++ 12 hides <expected> from clang unless it reports C++20 concepts;
  # clang 16 implements what that header needs.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Precompiled headers. Nearly every unit includes a good part of the standard
# library, fmt (header-only here) and Boost.JSON, and every test GoogleTest and
# gMock: parsing them was most of the build's time. Each set is compiled once
# per build, in a target of its own, and reused by every library and test
# (REUSE_FROM needs the same flags, which is why the fmt and Boost macros are
# set for all units in deps.cmake).
set(BRELT_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <stop_token> <string> <string_view> <unordered_map> <utility>
  <variant> <vector>
  <fmt/format.h> <boost/json/value.hpp>)
set(brelt_pch_source ${CMAKE_BINARY_DIR}/generated/brelt_pch.cpp)
file(WRITE ${brelt_pch_source} "// Holds the precompiled headers; nothing else.\n")

add_library(brelt_pch OBJECT ${brelt_pch_source})
target_compile_options(brelt_pch PRIVATE ${BRELT_WARNINGS})
target_precompile_headers(brelt_pch PRIVATE ${BRELT_PCH_HEADERS})

# The tests' own code is compiled without optimisation in every build: what
# they test (the libraries) keeps the build's flags, and an optimised release
# build of GoogleTest's templates took most of the Windows build's time.
set(BRELT_TEST_FLAGS ${BRELT_WARNINGS})
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND BRELT_TEST_FLAGS -O0)
endif()

if(NOT BRELT_FUZZ)
  add_library(brelt_pch_test OBJECT ${brelt_pch_source})
  target_compile_options(brelt_pch_test PRIVATE ${BRELT_TEST_FLAGS})
  target_link_libraries(brelt_pch_test PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(brelt_pch_test PRIVATE ${BRELT_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Unity builds: the sources of one target are compiled a few at a time in one
# unit, so the templates they share (fmt, GoogleTest's matchers, the standard
# containers) are instantiated and compiled once per batch, not once per file.
# Every source therefore keeps its file-local names distinct from those of the
# other sources of its target. BRELT_UNITY=OFF compiles file by file.
option(BRELT_UNITY "Compile each target's sources in batches (unity build)" ON)
function(brelt_unity target)
  if(BRELT_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # GCC warns of a type that holds a file-local one whenever the type is
    # defined outside the unit's main file, which is every file of a batch.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

function(brelt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;POSIX_SOURCES;WIN_SOURCES;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WIN_SOURCES})
  else()
    list(APPEND srcs ${A_POSIX_SOURCES})
  endif()
  add_library(brelt_${name} STATIC ${srcs})
  target_include_directories(brelt_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(brelt_${name} PRIVATE ${BRELT_WARNINGS})
  target_link_libraries(brelt_${name} PUBLIC ${A_DEPS})
  target_precompile_headers(brelt_${name} REUSE_FROM brelt_pch)
  brelt_unity(brelt_${name})
endfunction()

# How every test executable is compiled and linked: the tests' flags, their
# precompiled headers, batches.
function(brelt_test_build_settings target)
  target_compile_options(${target} PRIVATE ${BRELT_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM brelt_pch_test)
  brelt_unity(${target})
  if(WIN32 AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Unoptimised, a unit keeps its own copy of std::type_info::operator==,
    # which mingw's static libstdc++ defines as well (both are the header's
    # one definition).
    target_link_options(${target} PRIVATE -Wl,--allow-multiple-definition)
  endif()
endfunction()

function(brelt_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  brelt_test_build_settings(test_${name})
  target_link_libraries(test_${name} PRIVATE ${A_DEPS} brelt_test_support GTest::gmock GTest::gtest_main)
  add_test(NAME unit.${name} COMMAND test_${name})
  brelt_test_environment(unit.${name})
endfunction()

# Environment every test gets: its own wine prefix and quiet wine for the
# Windows build; the fixtures folder; the stand-in tools' folder.
function(brelt_test_environment test)
  set(env "BRELT_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "BRELT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(WIN32)
    list(APPEND env "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=")
  endif()
  set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 600)
  if(WIN32)
    # Under wine every test shares the build's prefix and so one roaming
    # folder (the per-user configuration folder); tests that start services or
    # journals there must not overlap.
    set_tests_properties(${test} PROPERTIES RESOURCE_LOCK wine_user_config)
  endif()
endfunction()

function(brelt_fuzzer name)
  if(NOT BRELT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(fuzz_${name} PRIVATE ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_precompile_headers(fuzz_${name} REUSE_FROM brelt_pch)
endfunction()
