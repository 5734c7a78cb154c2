#include "transport/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nss.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/child_signal.h"
#include "transport/transport.h"

namespace {

bool is_blank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool is_builtin(const char* name, std::size_t len) {
  return (len == 5 && memcmp(name, "files", 5) == 0) || (len == 3 && memcmp(name, "dns", 3) == 0);
}

// The host's own lookup program, for the sources the C library would load.
constexpr const char* host_lookup_tool = "/usr/bin/getent";

// Where the "hosts" line of the name-service configuration names a source
// the C library would load, lookups keep to the built-in ones it names.
// 0: the line names only built-in sources; 1: it names others too (the
// built-in ones it names are the library's now); -1: it names others only,
// or they cannot be kept (the library must not look the name up).
int keep_to_builtin_sources() {
  FILE* conf = fopen("/etc/nsswitch.conf", "re");
  if (conf == nullptr) return 0;  // the library's default, "dns files", is built in
  char kept[1024];
  int named = configured_host_sources(conf, kept, sizeof kept);
  fclose(conf);
  if (named == 0) return 0;
  if (named < 0 || kept[0] == '\0') return -1;
  return __nss_configure_lookup("hosts", kept) == 0 ? 1 : -1;
}

// The first address of the tool's first line ("ADDRESS TYPE NAME...").
int first_address(const char* text, uint32_t* addr) {
  char word[INET_ADDRSTRLEN];
  std::size_t n = 0;
  while (text[n] != '\0' && !is_blank(text[n])) {
    if (n + 1 >= sizeof word) return -1;
    word[n] = text[n];
    ++n;
  }
  word[n] = '\0';
  in_addr found;
  if (inet_pton(AF_INET, word, &found) != 1) return -1;
  memcpy(addr, &found, 4);
  return 0;
}

}  // namespace

int builtin_host_sources(const char* line, char* out, std::size_t cap) {
  if (cap == 0) return -1;
  out[0] = '\0';
  std::size_t used = 0;
  int other = 0;
  bool keep = false;  // the last source named is kept, and so are its actions
  for (const char* p = line;;) {
    while (is_blank(*p)) ++p;
    if (*p == '\0') break;
    const char* token = p;
    if (*p == '[') {
      while (*p != '\0' && *p != ']') ++p;
      if (*p == ']') ++p;
    } else {
      while (*p != '\0' && !is_blank(*p) && *p != '[') ++p;
      keep = is_builtin(token, static_cast<std::size_t>(p - token));
      if (!keep) other = 1;
    }
    if (!keep) continue;
    std::size_t len = static_cast<std::size_t>(p - token);
    std::size_t gap = used > 0 ? 1 : 0;
    if (used + gap + len >= cap) {
      out[0] = '\0';
      return -1;
    }
    if (gap) out[used++] = ' ';
    memcpy(out + used, token, len);
    used += len;
    out[used] = '\0';
  }
  return other;
}

int configured_host_sources(FILE* conf, char* out, std::size_t cap) {
  char line[1024];
  int named = builtin_host_sources("", out, cap);
  while (fgets(line, sizeof line, conf) != nullptr) {
    std::size_t n = strlen(line);
    bool whole = (n > 0 && line[n - 1] == '\n') || feof(conf);
    if (!whole) {
      int c;
      do c = getc(conf);
      while (c != '\n' && c != EOF);
    }
    // The library takes a line as a name, up to a blank or ":", then the
    // sources after any blanks and colons; each hosts line replaces the one
    // before.
    const char* p = line;
    while (is_blank(*p)) ++p;
    const char* db = p;
    while (*p != '\0' && !is_blank(*p) && *p != ':') ++p;
    if (p - db != 5 || memcmp(db, "hosts", 5) != 0 || *p == '\0') continue;
    while (is_blank(*p) || *p == ':') ++p;
    if (whole)
      named = builtin_host_sources(p, out, cap);
    else  // too long to read whole: both built-in sources, in the usual order
      named = builtin_host_sources("files dns", out, cap) < 0 ? -1 : 1;
  }
  return named;
}

int lookup_by_tool(const char* tool, const char* name, uint32_t* addr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) return -1;
  struct sigaction was;
  default_child_signal(&was);
  pid_t pid = fork();
  if (pid < 0) {
    restore_child_signal(&was);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(127);
    closefrom(3);  // the job's connections and files stay the sender's
    const char* argv[] = {"getent", "ahostsv4", "--", name, nullptr};
    execv(tool, const_cast<char* const*>(argv));
    _exit(127);
  }
  close(out[1]);
  // The start of the first line is kept; the rest is read to its end, so
  // that the program is never cut short while it writes.
  char text[256];
  std::size_t used = 0;
  for (;;) {
    char rest[512];
    bool room = used < sizeof text - 1;
    ssize_t n =
        room ? read(out[0], text + used, sizeof text - 1 - used) : read(out[0], rest, sizeof rest);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) used += static_cast<std::size_t>(n);
  }
  text[used] = '\0';
  close(out[0]);
  int status = 0;
  pid_t waited;
  do waited = waitpid(pid, &status, 0);
  while (waited < 0 && errno == EINTR);
  restore_child_signal(&was);
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return first_address(text, addr);
}

int lookup_host(const char* name, uint32_t* addr) {
  int sources = keep_to_builtin_sources();
  if (sources >= 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) == 0 && found != nullptr) {
      l___bcopy(addr, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
      freeaddrinfo(found);
      return 0;
    }
  }
  if (sources == 0) return -1;
  return lookup_by_tool(host_lookup_tool, name, addr);
}
