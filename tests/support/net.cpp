/*
 * Converts between dotted IPv4 text and socket addresses, and polls a descriptor for input.
 */
#include "net.h"

#include <arpa/inet.h>
#include <poll.h>

namespace kor_test {

sockaddr_in inet(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

std::string ip_of(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return ip;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both count as not readable.
  return poll(&p, 1, ms) == 1;
}

}  // namespace kor_test
