// The script feeder: the next line to send, from the terminal or a script
// file, and the escape to a new script file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "console/console.h"

// One byte from fd. 1: got it; 0: the input has ended or failed.
static int read_byte(int fd, char* c) {
  for (;;) {
    ssize_t n = read(fd, c, 1);
    if (n == 1) return 1;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int get_and_open() {
  fputs("Enter new script file: ", stdout);
  fflush(stdout);
  // The word is read straight from the terminal, byte by byte, so that
  // nothing typed after it is held back from the lines that follow. A name
  // longer than the buffer is cut.
  char name[script_name_cap];
  std::size_t len = 0;
  char c = 0;
  do {
    if (read_byte(0, &c) == 0) return 0;
  } while (is_blank(c));
  for (;;) {
    if (len + 1 < sizeof name) name[len++] = c;
    if (read_byte(0, &c) == 0 || is_blank(c)) break;
  }
  name[len] = '\0';
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "can not open %s\n", name);
    return 0;
  }
  cs.fdr = fd;
  printf("input redirected from %s\n", name);
  return 1;
}

// Shows a script comment up to and including its line feed; sends none of it.
static void show_comment() {
  char c = '#';
  do {
    putchar(c);
  } while (c != '\n' && read_byte(cs.inp, &c) == 1);
}

int getline(char (&buf)[line_cap]) {
  std::size_t count = 0;
  // Room is kept for the carriage return and the terminator; the rest of a
  // longer line is dropped rather than sent as a line of its own.
  const std::size_t room = line_cap - 2;
  for (;;) {
    char c = 0;
    if (read_byte(cs.inp, &c) == 0) {
      if (cs.inp == 0) return 0;
      // The script is done: the terminal takes over, and an unfinished last
      // script line stays at the front of the line being built.
      close(cs.inp);
      cs.inp = 0;
      cs.timer = terminal_timer;
      continue;
    }
    if (cs.inp == 0 && c == cs.escape) {
      if (cs.fdr > 0 || get_and_open() == 1) {
        cs.inp = cs.fdr;
        cs.timer = script_timer;
        cs.fdr = 0;
      }
      continue;
    }
    if (cs.inp != 0 && c == '#' && count == 0) {
      show_comment();
      continue;
    }
    if (c == '\n') {
      buf[count++] = '\r';
      buf[count] = '\0';
      return 1;
    }
    if (count < room) buf[count++] = c;
  }
}
