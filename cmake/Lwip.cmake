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

# The upstream files the build uses must be lwIP 2.1.3's, whatever their
# source (Debian's archive or an upstream release): each is checked against
# the checksum recorded for it.
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/lwip-2.1.3.sha256 _sums)
foreach(_line ${_sums})
  string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _m "${_line}")
  set(_want ${CMAKE_MATCH_1})
  set(_rel ${CMAKE_MATCH_2})
  if(NOT EXISTS ${_lwip_src}/${_rel})
    message(FATAL_ERROR "lwIP source lacks ${_rel}: not lwIP 2.1.3")
  endif()
  file(SHA256 ${_lwip_src}/${_rel} _got)
  if(NOT _got STREQUAL _want)
    message(FATAL_ERROR "lwIP source file ${_rel} differs from lwIP 2.1.3's")
  endif()
endforeach()

# Our changes to lwIP's TCP and reassembly are patch files (cmake/lwip-patches, each says
# why), applied to copies of the files they touch at configure time.
set(_patched ${CMAKE_BINARY_DIR}/_lwip_patched)
set(_staging ${CMAKE_BINARY_DIR}/_lwip_patching)
set(_patched_files core/timeouts.c include/lwip/tcp.h include/lwip/priv/tcp_priv.h core/tcp.c core/tcp_out.c core/tcp_in.c
    core/ipv4/ip4_frag.c core/ipv6/ip6_frag.c include/lwip/ip4_frag.h include/lwip/ip6_frag.h)
file(REMOVE_RECURSE ${_staging})
foreach(_rel ${_patched_files})
  get_filename_component(_dir ${_staging}/src/${_rel} DIRECTORY)
  file(COPY ${_lwip_src}/src/${_rel} DESTINATION ${_dir})
endforeach()
find_program(PATCH_PROGRAM patch REQUIRED)
file(GLOB _patches CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lwip-patches/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
list(SORT _patches)
foreach(_p ${_patches})
  execute_process(COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --quiet -d ${_staging} -i ${_p}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "lwIP patch ${_p} does not apply:\n${_out}")
  endif()
endforeach()
# Copied only when changed, so a configure run rebuilds nothing.
foreach(_rel ${_patched_files})
  configure_file(${_staging}/src/${_rel} ${_patched}/${_rel} COPYONLY)
endforeach()

set(_core ${_lwip_src}/src/core)
add_library(lwip STATIC
  ${_core}/def.c ${_core}/inet_chksum.c ${_core}/init.c ${_core}/ip.c ${_core}/mem.c ${_core}/memp.c
  ${_core}/netif.c ${_core}/pbuf.c ${_core}/raw.c ${_core}/stats.c ${_core}/sys.c ${_patched}/core/tcp.c
  ${_patched}/core/tcp_in.c ${_patched}/core/tcp_out.c ${_patched}/core/timeouts.c ${_core}/udp.c
  ${_core}/ipv4/icmp.c ${_core}/ipv4/ip4.c ${_core}/ipv4/ip4_addr.c ${_patched}/core/ipv4/ip4_frag.c
  ${_core}/ipv6/icmp6.c ${_core}/ipv6/inet6.c ${_core}/ipv6/ip6.c ${_core}/ipv6/ip6_addr.c
  ${_patched}/core/ipv6/ip6_frag.c ${_core}/ipv6/mld6.c ${_core}/ipv6/nd6.c)
target_include_directories(lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/src/netstack/lwip-port ${_patched}/include
  ${_lwip_src}/src/include)
target_include_directories(lwip PRIVATE ${_core})
target_compile_options(lwip PRIVATE -w)
# The patched headers shadow lwIP's own by their place on the include path.
# A compiler cache that remembers which header a file used would not see a
# newly shadowed one and hand back an object built against the original:
# the list of patched files is part of every lwIP command line.
string(MD5 _shadowed "${_patched_files}")
target_compile_definitions(lwip PRIVATE QS_LWIP_SHADOWED=${_shadowed})
set_target_properties(lwip PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
