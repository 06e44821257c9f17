# lwIP 2.1.3's core, compiled with the engine's own lwipopts.h. The source is
# fetched from Debian's source archive into the build tree unless
# LWIP_SOURCE_DIR points at an lwIP 2.1.3 tree.
set(LWIP_SOURCE_DIR "" CACHE PATH "lwIP 2.1.3 source tree (empty: fetch it from Debian's source archive)")
if(NOT LWIP_SOURCE_DIR)
  set(_lwip_cache ${CMAKE_BINARY_DIR}/_deps/lwip)
  set(_lwip_tree ${_lwip_cache}/src/lwip-2.1.3)
  if(NOT EXISTS ${_lwip_tree}/src/core/tcp.c)
    message(STATUS "Fetching lwIP 2.1.3 from Debian's source archive")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-lwip.sh ${_lwip_cache} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "Could not fetch lwIP; set LWIP_SOURCE_DIR to an lwIP 2.1.3 source tree")
    endif()
  endif()
  set(_lwip_src ${_lwip_tree})
else()
  set(_lwip_src ${LWIP_SOURCE_DIR})
endif()

set(_core ${_lwip_src}/src/core)
add_library(lwip STATIC
  ${_core}/def.c ${_core}/inet_chksum.c ${_core}/init.c ${_core}/ip.c ${_core}/mem.c ${_core}/memp.c
  ${_core}/netif.c ${_core}/pbuf.c ${_core}/raw.c ${_core}/stats.c ${_core}/sys.c ${_core}/tcp.c
  ${_core}/tcp_in.c ${_core}/tcp_out.c ${_core}/timeouts.c ${_core}/udp.c
  ${_core}/ipv4/icmp.c ${_core}/ipv4/ip4.c ${_core}/ipv4/ip4_addr.c ${_core}/ipv4/ip4_frag.c
  ${_core}/ipv6/icmp6.c ${_core}/ipv6/inet6.c ${_core}/ipv6/ip6.c ${_core}/ipv6/ip6_addr.c
  ${_core}/ipv6/ip6_frag.c ${_core}/ipv6/mld6.c ${_core}/ipv6/nd6.c)
target_include_directories(lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/src/netstack/lwip-port ${_lwip_src}/src/include)
target_compile_options(lwip PRIVATE -w)
set_target_properties(lwip PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
