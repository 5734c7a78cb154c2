// Preloaded into a program under test: while the file that KOR_FAIL_FLUSH
// names exists, every fsync and fdatasync fails with an I/O error, as a
// failing disk reports it; otherwise they are the system's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool failing() {
  const char* flag = getenv("KOR_FAIL_FLUSH");
  return flag != nullptr && flag[0] != '\0' && access(flag, F_OK) == 0;
}

using Flush = int (*)(int);

int flush_or_fail(const char* name, int fd) {
  if (failing()) {
    errno = EIO;
    return -1;
  }
  auto next = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return flush_or_fail("fsync", fd); }
extern "C" int fdatasync(int fd) { return flush_or_fail("fdatasync", fd); }
