# lwIP's core (IPv4, ICMP, raw, UDP, TCP; NO_SYS=1) compiled from Debian's lwip source package
# with our own options (src/netstack/lwipopts.h, src/netstack/arch/cc.h). The options and the
# port live with the code that drives the stack; this file only knows which sources to build.
if(TARGET qv_lwip)
  return()
endif()

if(NOT EXISTS ${QV_LWIP_DIR}/src/core/tcp.c OR NOT EXISTS ${QV_LWIP_DIR}/src/include/lwip/init.h)
  message(FATAL_ERROR
    "lwIP source tree not found in ${QV_LWIP_DIR} (QV_LWIP_DIR). "
    "Run scripts/setup.sh to fetch Debian's lwip source package into third_party/lwip.")
endif()

file(STRINGS ${QV_LWIP_DIR}/src/include/lwip/init.h _qv_lwip_minor
     REGEX "#define LWIP_VERSION_MINOR[ \t]+[0-9]+")
if(NOT _qv_lwip_minor MATCHES "LWIP_VERSION_MINOR[ \t]+1$")
  message(FATAL_ERROR "lwIP in ${QV_LWIP_DIR} is not a 2.1 release; run scripts/setup.sh again")
endif()

set(_qv_lwip_core
  init.c def.c inet_chksum.c ip.c mem.c memp.c netif.c pbuf.c raw.c stats.c sys.c
  tcp.c tcp_in.c tcp_out.c timeouts.c udp.c
  ipv4/icmp.c ipv4/ip4.c ipv4/ip4_addr.c ipv4/ip4_frag.c)
list(TRANSFORM _qv_lwip_core PREPEND ${QV_LWIP_DIR}/src/core/)

add_library(qv_lwip STATIC ${_qv_lwip_core})
# lwIP's headers are third-party code: included as system headers so our warning flags judge
# only our own files. src/netstack holds our port: lwipopts.h, arch/cc.h, lwip_hooks.h.
target_include_directories(qv_lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/src/netstack
                                                 ${QV_LWIP_DIR}/src/include)
# lwIP's own C files are compiled as they are shipped; their warnings are not ours to fix.
target_compile_options(qv_lwip PRIVATE -w)
