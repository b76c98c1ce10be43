# The Windows build's dependencies (cmake/mingw-w64.cmake as the toolchain): the static
# libraries cross-built by ./x bootstrap-windows under OSTRELL_MINGW_PREFIX, and Boost and fmt
# header-only through the prefix's folder of symlinks (the host's /usr/include is never on
# the include path).
set(OSTRELL_MINGW_PREFIX "${OSTRELL_MINGW_PREFIX}" CACHE PATH "The cross-built dependencies")
if(NOT OSTRELL_MINGW_PREFIX OR NOT EXISTS "${OSTRELL_MINGW_PREFIX}/.complete")
  message(FATAL_ERROR "OSTRELL_MINGW_PREFIX must name the folder ./x bootstrap-windows built "
    "(now \"${OSTRELL_MINGW_PREFIX}\")")
endif()

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${OSTRELL_MINGW_PREFIX}")
find_package(OpenSSL 3.0 REQUIRED)
# OpenSSL's static libraries call into these system libraries.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)
find_package(CURL REQUIRED CONFIG)
find_package(Threads REQUIRED)

# QUIC: ngtcp2 with its GnuTLS crypto helper over GnuTLS, nettle and gmp, all static, in the
# order a single-pass link needs (each archive before the ones it calls), then the system
# libraries GnuTLS calls (the certificate store, CNG keys and random numbers, sockets).
if(NOT EXISTS "${OSTRELL_MINGW_PREFIX}/.complete-quic")
  message(FATAL_ERROR "${OSTRELL_MINGW_PREFIX} lacks the QUIC libraries: run ./x bootstrap-windows")
endif()
set(_quic_libs)
foreach(_lib ngtcp2_crypto_gnutls_static ngtcp2_static gnutls hogweed nettle gmp)
  list(APPEND _quic_libs "${OSTRELL_MINGW_PREFIX}/lib/lib${_lib}.a")
endforeach()
add_library(ostrell::ngtcp2 INTERFACE IMPORTED)
set_target_properties(ostrell::ngtcp2 PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRELL_MINGW_PREFIX}/include"
  # ngtcp2's headers otherwise declare its functions as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB
  INTERFACE_LINK_LIBRARIES "${_quic_libs};ncrypt;crypt32;bcrypt;advapi32;ws2_32;atomic")

add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRELL_MINGW_PREFIX}/headers"
  # Boost.System's texts of system errors in UTF-8 (FormatMessageW), not the ANSI code page.
  INTERFACE_COMPILE_DEFINITIONS BOOST_SYSTEM_USE_UTF8
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${OSTRELL_MINGW_PREFIX}/headers"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# The Windows API without the macros that clash with the standard library's names.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)
# Benchmarks and the fuzz targets are Linux-side tools.
set(OSTRELL_BENCH OFF CACHE BOOL "" FORCE)
set(OSTRELL_FUZZ OFF CACHE BOOL "" FORCE)

# Programs of this build run under Wine in a prefix of the build folder's own.
set(OSTRELL_WINE_RUN ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh)
set(OSTRELL_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTRELL_WINE_RUN} ${OSTRELL_WINE_PREFIX})

# Imported system DLLs are looked for in System32 alone: every program carries the load
# configuration of src/common/load_config_windows.cpp, pointed at after the link.
add_link_options(-Wl,--undefined=ostrell_load_config)
set(CMAKE_CXX_LINK_EXECUTABLE
  "${CMAKE_CXX_LINK_EXECUTABLE} && python3 ${CMAKE_CURRENT_LIST_DIR}/pe-load-config.py <TARGET>")

# Release programs carry no symbols and no debug data (nettle's alone came to 11 MB).
string(APPEND CMAKE_EXE_LINKER_FLAGS_RELEASE " -s")

# A version resource for a program: the product version and its build number
# ("0.9.19 (919)" gives 0.9.19.919).
enable_language(RC)
function(ostrell_version_resource target description)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+) \\(([0-9]+)\\)$" _m "${OSTRELL_CLIENT_VERSION}")
  if(NOT _m)
    message(FATAL_ERROR "OSTRELL_CLIENT_VERSION \"${OSTRELL_CLIENT_VERSION}\" is not \"X.Y.Z (BUILD)\"")
  endif()
  set(OSTRELL_RC_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
  set(OSTRELL_RC_VERSION_DOTS "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
  set(OSTRELL_RC_DESCRIPTION "${description}")
  set(OSTRELL_RC_NAME "${target}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
endfunction()
