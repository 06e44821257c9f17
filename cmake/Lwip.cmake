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

# Loss recovery as a sender, changed in copies of three files:
# - a duplicate ACK counts even when the peer's window moved (receivers that
#   SACK vary it, so lwIP otherwise waited for a time-out on most losses);
# - a partial ACK during fast recovery retransmits the next hole at once and
#   stays in recovery (NewReno), instead of one hole per time-out.
set(_patched ${CMAKE_BINARY_DIR}/_lwip_patched)
function(qs_lwip_patch rel)
  file(READ ${_lwip_src}/src/${rel} _text)
  math(EXPR _last "${ARGC} - 1")
  foreach(_i RANGE 1 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    set(_old "${ARGV${_i}}")
    set(_new "${ARGV${_j}}")
    string(FIND "${_text}" "${_old}" _at)
    if(_at EQUAL -1)
      message(FATAL_ERROR "lwIP patch does not apply to ${rel}: ${_old}")
    endif()
    string(REPLACE "${_old}" "${_new}" _text "${_text}")
  endforeach()
  file(WRITE ${_patched}/${rel}.new "${_text}")
  configure_file(${_patched}/${rel}.new ${_patched}/${rel} COPYONLY)
endfunction()
# The TCP timer starts when a connection appears: a hook tells the loop that
# drives lwIP's timers, which otherwise sleeps until the next timer due.
qs_lwip_patch(core/timeouts.c
  "static int tcpip_tcp_timer_active;\n"
  "static int tcpip_tcp_timer_active;\nvoid qs_lwip_timer_armed(void);\n"
  "    tcpip_tcp_timer_active = 1;\n    sys_timeout(TCP_TMR_INTERVAL, tcpip_tcp_timer, NULL);\n"
  "    tcpip_tcp_timer_active = 1;\n    sys_timeout(TCP_TMR_INTERVAL, tcpip_tcp_timer, NULL);\n    qs_lwip_timer_armed();\n")
qs_lwip_patch(include/lwip/tcp.h
  "  u8_t dupacks;\n" "  u8_t dupacks;\n  u32_t qs_recover;\n")
qs_lwip_patch(core/tcp_out.c
  "      pcb->cwnd = pcb->ssthresh + 3 * pcb->mss;\n      tcp_set_flags(pcb, TF_INFR);\n"
  "      pcb->cwnd = pcb->ssthresh + 3 * pcb->mss;\n      pcb->qs_recover = pcb->snd_nxt;\n      tcp_set_flags(pcb, TF_INFR);\n")
qs_lwip_patch(core/tcp_in.c
  "        if (pcb->snd_wl2 + pcb->snd_wnd == right_wnd_edge) {"
  "        if (1) {"
  "      tcpwnd_size_t acked;\n\n      /* Reset the \"IN Fast Retransmit\" flag, since we are no longer\n         in fast retransmit. Also reset the congestion window to the\n         slow start threshold. */\n      if (pcb->flags & TF_INFR) {"
  "      tcpwnd_size_t acked;\n      int qs_partial = (pcb->flags & TF_INFR) && TCP_SEQ_LT(ackno, pcb->qs_recover);\n\n      if (qs_partial) {\n        tcpwnd_size_t a = (tcpwnd_size_t)(ackno - pcb->lastack);\n        pcb->cwnd = pcb->cwnd > a ? (tcpwnd_size_t)(pcb->cwnd - a + pcb->mss) : pcb->mss;\n      } else if (pcb->flags & TF_INFR) {"
  "      if (pcb->state >= ESTABLISHED) {\n        if (pcb->cwnd < pcb->ssthresh) {"
  "      if (pcb->state >= ESTABLISHED && !qs_partial) {\n        if (pcb->cwnd < pcb->ssthresh) {"
  "      pcb->unsent = tcp_free_acked_segments(pcb, pcb->unsent, \"unsent\", pcb->unacked);\n"
  "      pcb->unsent = tcp_free_acked_segments(pcb, pcb->unsent, \"unsent\", pcb->unacked);\n      if (qs_partial && pcb->unacked != NULL) {\n        tcp_rexmit(pcb);\n      }\n")

set(_core ${_lwip_src}/src/core)
add_library(lwip STATIC
  ${_core}/def.c ${_core}/inet_chksum.c ${_core}/init.c ${_core}/ip.c ${_core}/mem.c ${_core}/memp.c
  ${_core}/netif.c ${_core}/pbuf.c ${_core}/raw.c ${_core}/stats.c ${_core}/sys.c ${_core}/tcp.c
  ${_patched}/core/tcp_in.c ${_patched}/core/tcp_out.c ${_patched}/core/timeouts.c ${_core}/udp.c
  ${_core}/ipv4/icmp.c ${_core}/ipv4/ip4.c ${_core}/ipv4/ip4_addr.c ${_core}/ipv4/ip4_frag.c
  ${_core}/ipv6/icmp6.c ${_core}/ipv6/inet6.c ${_core}/ipv6/ip6.c ${_core}/ipv6/ip6_addr.c
  ${_core}/ipv6/ip6_frag.c ${_core}/ipv6/mld6.c ${_core}/ipv6/nd6.c)
target_include_directories(lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/src/netstack/lwip-port ${_patched}/include
  ${_lwip_src}/src/include)
target_include_directories(lwip PRIVATE ${_core})
target_compile_options(lwip PRIVATE -w)
set_target_properties(lwip PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
