# lwIP from Debian's source package, compiled with our own options (src/userstack/lwip_port)
# as the static library ostrell::lwip. The sources live outside the checkout, in
# ~/.cache/ostrell/lwip/<version> (cmake/lwip-source.sh, run by ./x bootstrap and here when
# missing); they are plain C, so the Windows cross build compiles the same tree.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/lwip.version OSTRELL_LWIP_VERSION LIMIT_COUNT 1)
if(DEFINED ENV{OSTRELL_LWIP_CACHE})
  set(_lwip_cache "$ENV{OSTRELL_LWIP_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_lwip_cache "$ENV{XDG_CACHE_HOME}/ostrell/lwip")
else()
  set(_lwip_cache "$ENV{HOME}/.cache/ostrell/lwip")
endif()
set(_lwip_default "${_lwip_cache}/${OSTRELL_LWIP_VERSION}")
if(NOT EXISTS "${_lwip_default}/.complete")
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/lwip-source.sh
    OUTPUT_VARIABLE _lwip_fetched OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _lwip_rc)
  if(NOT _lwip_rc EQUAL 0)
    message(FATAL_ERROR "could not fetch the lwIP sources: run ./x bootstrap")
  endif()
endif()
set(OSTRELL_LWIP_DIR "${_lwip_default}")
if(NOT EXISTS "${OSTRELL_LWIP_DIR}/src/core/tcp.c")
  message(FATAL_ERROR "no lwIP sources in ${OSTRELL_LWIP_DIR}: run ./x bootstrap")
endif()

set(_lwip_src ${OSTRELL_LWIP_DIR}/src/core)

# lwIP 2.1.3 decides that a fragment is the last one by comparing what is left with the MTU
# rather than with the fragment it just cut, so when (MTU - 20) is not a multiple of 8 a
# middle fragment can go out without "more fragments" and the datagram never reassembles.
# The build compiles a copy of ip4_frag.c with the test made on the fragment itself.
file(READ ${_lwip_src}/ipv4/ip4_frag.c _lwip_frag)
set(_lwip_frag_bug "last = (left <= netif->mtu - IP_HLEN);")
string(FIND "${_lwip_frag}" "${_lwip_frag_bug}" _lwip_frag_at)
if(_lwip_frag_at EQUAL -1)
  message(FATAL_ERROR "ip4_frag.c of lwIP ${OSTRELL_LWIP_VERSION} no longer has the test this build mends")
endif()
string(REPLACE "${_lwip_frag_bug}" "last = (fragsize == left);" _lwip_frag "${_lwip_frag}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/lwip/ip4_frag.c.new "${_lwip_frag}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/lwip/ip4_frag.c.new ${CMAKE_CURRENT_BINARY_DIR}/lwip/ip4_frag.c COPYONLY)
add_library(ostrell_lwip STATIC
  ${_lwip_src}/def.c ${_lwip_src}/inet_chksum.c ${_lwip_src}/init.c ${_lwip_src}/ip.c
  ${_lwip_src}/mem.c ${_lwip_src}/memp.c ${_lwip_src}/netif.c ${_lwip_src}/pbuf.c
  ${_lwip_src}/stats.c ${_lwip_src}/sys.c ${_lwip_src}/tcp.c ${_lwip_src}/tcp_in.c
  ${_lwip_src}/tcp_out.c ${_lwip_src}/timeouts.c ${_lwip_src}/udp.c
  ${_lwip_src}/ipv4/icmp.c ${_lwip_src}/ipv4/ip4.c ${_lwip_src}/ipv4/ip4_addr.c
  ${CMAKE_CURRENT_BINARY_DIR}/lwip/ip4_frag.c
  ${PROJECT_SOURCE_DIR}/src/userstack/lwip_port/sys_arch.c)
target_include_directories(ostrell_lwip SYSTEM PUBLIC
  ${PROJECT_SOURCE_DIR}/src/userstack/lwip_port ${OSTRELL_LWIP_DIR}/src/include)
target_link_libraries(ostrell_lwip PRIVATE OpenSSL::Crypto)
# Third-party code: its own warnings are not ours to fix.
set_target_properties(ostrell_lwip PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_compile_options(ostrell_lwip PRIVATE -w)
add_library(ostrell::lwip ALIAS ostrell_lwip)
