#include "printerapp/kor_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "common/paths.h"
#include "printerapp/app.h"
#include "sender/state.h"
#include "spooler/cups/job_options.h"
#include "spooler/sender_run.h"

namespace {

// Devices open at once: one per printer that prints at the moment.
constexpr int max_devices = 64;
KorDevice devices[max_devices];
pthread_mutex_t devices_lock = PTHREAD_MUTEX_INITIALIZER;

bool plain_name(const char* p) {
  if (*p == '\0') return false;
  for (; *p != '\0'; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                 *p == '.' || *p == '-' || *p == '_';
    if (!plain) return false;
  }
  return true;
}

// The printcap, whole, into buf: a regular file only, opened without
// waiting (a FIFO cannot hold the list). Its length, or -1.
long read_printcap(char* buf, std::size_t cap) {
  FixedText<256> path;
  if (builtin_path(sender.printcap_file.c_str(), path) < 0) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  std::size_t have = 0;
  for (;;) {
    if (have == cap) break;  // the rest of a huge printcap is not listed
    ssize_t n = read(fd, buf + have, cap - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(fd);
  return static_cast<long>(have);
}

struct ListContext {
  pappl_device_cb_t cb;
  void* data;
  bool stop;
};

void offer_device(const char* name, void* context) {
  auto* list = static_cast<ListContext*>(context);
  if (list->stop || !plain_name(name)) return;
  FixedText<160> uri, info, id;
  uri.format("kor://%s", name);
  info.format("%s (kor print server)", name);
  id.format("MFG:kor;MDL:print server;DES:%s;", name);
  list->stop = list->cb(info.c_str(), uri.c_str(), id.c_str(), list->data);
}

bool list_devices(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t err_cb, void* err_data) {
  ListContext list{cb, data, false};
  if (list_printcap_printers(offer_device, &list) < 0 && err_cb != nullptr)
    err_cb("No kor printcap can be read", err_data);
  return list.stop;
}

bool open_device(pappl_device_t* device, const char* uri, const char*) {
  FixedText<128> printer;
  FixedText<32> build;
  if (parse_kor_uri(uri, printer, build) < 0) {
    papplDeviceError(device, "Device URI is not kor://PRINTER[?sender=BUILD]: %s", uri);
    return false;
  }
  FixedText<256> program;
  if (sender_program(build.c_str(), program) < 0) {
    papplDeviceError(device, "No such sender build: %s", build.c_str());
    return false;
  }
  // The job's data in a file without a name, so nothing of it stays behind
  // however the program ends.
  int fd = open(app.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    papplDeviceError(device, "Cannot keep the job's data in %s: %s", app.spool_dir.c_str(),
                     strerror(errno));
    return false;
  }
  pthread_mutex_lock(&devices_lock);
  KorDevice* slot = nullptr;
  for (KorDevice& d : devices) {
    if (!d.used) {
      slot = &d;
      break;
    }
  }
  if (slot != nullptr) {
    slot->used = true;
    slot->printer = printer;
    slot->build = build;
    slot->fd = fd;
  }
  pthread_mutex_unlock(&devices_lock);
  if (slot == nullptr) {
    close(fd);
    papplDeviceError(device, "Too many kor devices open at once");
    return false;
  }
  papplDeviceSetData(device, slot);
  return true;
}

void close_device(pappl_device_t* device) {
  auto* d = static_cast<KorDevice*>(papplDeviceGetData(device));
  if (d == nullptr) return;
  pthread_mutex_lock(&devices_lock);
  close(d->fd);
  d->fd = -1;
  d->used = false;
  pthread_mutex_unlock(&devices_lock);
  papplDeviceSetData(device, nullptr);
}

ssize_t read_device(pappl_device_t*, void*, size_t) { return 0; }

ssize_t write_device(pappl_device_t* device, const void* buffer, size_t bytes) {
  auto* d = static_cast<KorDevice*>(papplDeviceGetData(device));
  if (d == nullptr) return -1;
  return write_all(d->fd, buffer, bytes);
}

pappl_preason_t device_status(pappl_device_t*) { return PAPPL_PREASON_NONE; }

}  // namespace

int parse_kor_uri(const char* uri, FixedText<128>& printer, FixedText<32>& build) {
  const char scheme[] = "kor://";
  if (uri == nullptr || strncmp(uri, scheme, strlen(scheme)) != 0) return -1;
  const char* name = uri + strlen(scheme);
  const char* query = strchr(name, '?');
  std::size_t len = query != nullptr ? static_cast<std::size_t>(query - name) : strlen(name);
  if (len > 0 && name[len - 1] == '/') --len;
  if (len == 0 || !printer.assign(name, len) || !plain_name(printer.c_str())) return -1;
  build.assign("korsend");
  if (query != nullptr) {
    FixedText<256> value;
    if (option_value(query + 1, "sender", value, '&') < 0) return -1;
    if (!value.empty() && !build.assign(value.c_str())) return -1;
  }
  return 0;
}

int list_printcap_printers(void (*each)(const char* name, void* context), void* context) {
  static char text[65536];
  static pthread_mutex_t text_lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&text_lock);
  long len = read_printcap(text, sizeof text);
  int count = len < 0 ? -1 : 0;
  // Fields are separated by colons; a comment line is skipped whole, and a
  // backslash before a line end continues the entry, as the sender reads.
  bool line_start = true;
  long i = 0;
  while (i < len) {
    if (line_start && text[i] == '#') {
      while (i < len && text[i] != '\n') ++i;
      continue;
    }
    long start = i;
    while (i < len && text[i] != ':' && text[i] != '\n') ++i;
    FixedText<128> field;
    long n = i - start;
    if (n > 3 && strncmp(text + start, "lp=", 3) == 0 &&
        field.assign(text + start + 3, static_cast<std::size_t>(n - 3))) {
      each(field.c_str(), context);
      ++count;
    }
    line_start = i < len && text[i] == '\n';
    if (i < len) ++i;
  }
  pthread_mutex_unlock(&text_lock);
  return count;
}

KorDevice* kor_device(pappl_device_t* device) {
  void* data = papplDeviceGetData(device);
  for (KorDevice& d : devices)
    if (data == &d) return &d;
  return nullptr;
}

void add_kor_scheme() {
  papplDeviceAddScheme("kor", PAPPL_DEVTYPE_CUSTOM_NETWORK, list_devices, open_device, close_device,
                       read_device, write_device, device_status, nullptr);
}
