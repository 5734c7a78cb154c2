#include "platform/stropts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/tli.h"

int stream_push(int fd, const char* module) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return -1;
  }
  int state = t_getstate(fd);
  if (state < 0) {
    errno = ENOSTR;
    return -1;
  }
  if (module == nullptr || strcmp(module, stream_rdwr_module) != 0) {
    errno = EINVAL;
    return -1;
  }
  // Plain reads and writes only mean something on a standing connection.
  if (state != T_DATAXFER) {
    errno = EPROTO;
    return -1;
  }
  return 0;
}
