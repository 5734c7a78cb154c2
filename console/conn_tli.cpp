// qencon's connection: a transport endpoint on "/dev/tcp" to a dotted
// address, with the read/write module pushed so that the session's plain
// reads and writes work on it.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>

#include "console/conn.h"
#include "console/console.h"
#include "platform/stropts.h"
#include "platform/tli.h"

extern const char id_string[];
[[gnu::used]] const char id_string[] = "@(#) qencon 2.0.0 Feb  4, 1994";

const UsageText console_usage = {
    "qencon", "2.0.0", "[-h] ip [-p port] [-f name] [-e char] [-t file]", console_option_usage};

// Four decimal numbers joined by dots, nothing else; a·2^24 + b·2^16 + c·2^8
// + d (numbers are not range-checked, so a large one spills into the next).
// The address in network byte order, or all ones (-1) for any other text.
unsigned qen_inet_addr(const char* text) {
  uint32_t parts[4] = {};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0xFFFFFFFFu;
    while (isdigit(static_cast<unsigned char>(*p)))
      parts[i] = parts[i] * 10u + static_cast<uint32_t>(*p++ - '0');
    if (i < 3 && *p++ != '.') return 0xFFFFFFFFu;
  }
  if (*p != '\0') return 0xFFFFFFFFu;
  return htonl((parts[0] << 24) + (parts[1] << 16) + (parts[2] << 8) + parts[3]);
}

int set_server(const char* text) {
  uint32_t a = qen_inet_addr(text);
  if (a == 0xFFFFFFFFu) return -1;
  cs.servr.sin_addr.s_addr = a;
  return 0;
}

int connect_server() {
  cs.skw = t_open("/dev/tcp", O_RDWR, nullptr);
  if (cs.skw < 0) {
    perror("socket");
    t_error("socket");
    return -1;
  }
  if (t_bind(cs.skw, nullptr, nullptr) < 0) {
    t_error("t_bind failed");
    return -1;
  }
  cs.callblk = CallBlock{&cs.servr, sizeof cs.servr, sizeof cs.servr};
  struct t_call call {};
  call.addr.buf = reinterpret_cast<char*>(cs.callblk.addr);
  call.addr.len = cs.callblk.len;
  call.addr.maxlen = cs.callblk.maxlen;
  if (t_connect(cs.skw, &call, nullptr) < 0) {
    t_error("connect");
    fprintf(stderr, "skw = %d\n", cs.skw);
    return -2;
  }
  if (stream_push(cs.skw, stream_rdwr_module) < 0) {
    perror("tirdwr push failed");
    return -2;
  }
  return 0;
}
