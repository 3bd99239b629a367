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
endfunction()

function(brelt_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${A_SOURCES})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_BINARY_DIR}/generated)
  target_compile_options(test_${name} PRIVATE ${BRELT_WARNINGS})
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
endfunction()
