// What the bench's sending peers share: the usage check, the input file and
// the connection to the sink.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Exits with 2 and the usage line unless the arguments are ADDR PORT FILE.
inline void check_usage(int argc, char** argv) {
  if (argc == 4) return;
  fprintf(stderr, "usage: %s ADDR PORT FILE\n", argv[0]);
  exit(2);
}

// A TCP connection to ADDR PORT; exits with 1 and a message (who: the
// program's name) when it cannot be had.
inline int connect_to(const char* addr, const char* port, const char* who) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(atoi(port)));
  inet_pton(AF_INET, addr, &sa.sin_addr);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    fprintf(stderr, "%s: connect: ", who);
    perror(nullptr);
    exit(1);
  }
  return s;
}

// FILE open for reading, its status in *st; exits with 1 and a message when
// it cannot be had.
inline int open_input(const char* path, struct stat* st) {
  int fd = open(path, O_RDONLY);
  if (fd < 0 || fstat(fd, st) < 0) {
    perror(path);
    exit(1);
  }
  return fd;
}
