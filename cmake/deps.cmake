# Third-party dependencies for both builds, exposed as interface targets:
# brelt_dep_boost, brelt_dep_fmt, brelt_dep_gcrypt, brelt_dep_zlib, brelt_dep_threads,
# brelt_dep_net (sockets), plus GoogleTest from Debian's source package.

if(WIN32)
  # mingw's libstdc++ builds std::counting_semaphore (and with it
  # std::stop_callback's hand-off) on a futex emulation that can lose a
  # wake-up, leaving a cancelled wait asleep for ever; winpthreads' sem_t does
  # not. It changes the library's layout, so every file gets it.
  add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
endif()

find_package(Threads REQUIRED)
add_library(brelt_dep_threads INTERFACE)
target_link_libraries(brelt_dep_threads INTERFACE Threads::Threads)

add_library(brelt_dep_boost INTERFACE)
add_library(brelt_dep_fmt INTERFACE)
# fmt and Boost settings apply to every unit alike (not only to those linking
# the interface targets): the precompiled headers of brelt.cmake hold fmt and
# Boost.JSON, and a unit may use them only when its macros match theirs.
add_compile_definitions(FMT_HEADER_ONLY BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)

add_library(brelt_dep_net INTERFACE)

if(WIN32)
  # Some Boost headers include <Windows.h> with a capital W; mingw ships
  # lower-case headers. A shim folder links the capitalised name.
  set(shim ${CMAKE_BINARY_DIR}/win-include-shim)
  file(MAKE_DIRECTORY ${shim})
  file(CREATE_LINK /usr/x86_64-w64-mingw32/include/windows.h ${shim}/Windows.h SYMBOLIC)
  # Debian's Boost and fmt headers live in /usr/include; -idirafter keeps the
  # mingw system headers first.
  include_directories(SYSTEM ${shim})
  add_compile_options(-idirafter /usr/include)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(brelt_dep_net INTERFACE ws2_32 mswsock)

  find_library(GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  find_library(ZLIB_LIB NAMES libz.a REQUIRED)
  add_library(brelt_dep_gcrypt INTERFACE)
  target_link_libraries(brelt_dep_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB} ws2_32)
  add_library(brelt_dep_zlib INTERFACE)
  target_link_libraries(brelt_dep_zlib INTERFACE ${ZLIB_LIB})
else()
  find_library(GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES gpg-error REQUIRED)
  find_library(ZLIB_LIB NAMES z REQUIRED)
  add_library(brelt_dep_gcrypt INTERFACE)
  target_link_libraries(brelt_dep_gcrypt INTERFACE ${GCRYPT_LIB} ${GPGERROR_LIB})
  add_library(brelt_dep_zlib INTERFACE)
  target_link_libraries(brelt_dep_zlib INTERFACE ${ZLIB_LIB})
endif()

if(NOT BRELT_FUZZ)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
