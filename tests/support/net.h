// Loopback addresses for the tests' peers, and waiting for a descriptor.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace kor_test {

sockaddr_in inet(const std::string& ip, uint16_t port);
std::string ip_of(const sockaddr_in& sa);
// true when fd has something to read (or its end) within ms milliseconds.
bool readable(int fd, int ms);

}  // namespace kor_test
