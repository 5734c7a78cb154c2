// korcon's connection: a stream socket to a dotted address or a host name.
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "console/conn.h"
#include "console/console.h"

extern const char id_string[];
// The attribute keeps the string in the object file though no code here refers to it.
[[gnu::used]] const char id_string[] = "@(#) korcon 3.0.0 April 15, 1996";

const UsageText console_usage = {"korcon", "3.0.0",
                                 "[-h] {name | ip} [-p port] [-f name] [-e char] [-t file]",
                                 console_option_usage};

int set_server(const char* text) {
  if (isdigit(static_cast<unsigned char>(text[0]))) {
    in_addr_t a = inet_addr(text);
    if (a != INADDR_NONE) {
      cs.servr.sin_addr.s_addr = a;
      return 0;
    }
  }
  // Not a dotted address the library takes: try it as a host name.
  cs.hp = gethostbyname(text);
  if (cs.hp == nullptr || cs.hp->h_addr_list[0] == nullptr || cs.hp->h_length <= 0) return -1;
  std::size_t n = static_cast<std::size_t>(cs.hp->h_length);
  // Caps the copy at the size of the address field, whatever length the lookup reports.
  if (n > sizeof cs.servr.sin_addr) n = sizeof cs.servr.sin_addr;
  qen_bcopy(cs.hp->h_addr_list[0], &cs.servr.sin_addr, n);
  return 0;
}

int connect_server() {
  cs.skw = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cs.skw < 0) {
    perror("socket");
    return -1;
  }
  // set_server() fills in only the address, so cs.servr needs its family and port set before this
  // call.
  if (connect(cs.skw, reinterpret_cast<const sockaddr*>(&cs.servr), sizeof cs.servr) < 0) {
    perror("connect");
    fprintf(stderr, "skw = %d\n", cs.skw);
    return -2;
  }
  return 0;
}
