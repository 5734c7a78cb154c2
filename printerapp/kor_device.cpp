/*
 * Backs the kor scheme with a fixed table of slots, one for each open device. Opening checks the
 * URI and the sender build, makes the data file and claims a slot, whose address becomes the
 * device's data; writes go to that slot's file, and closing frees both. Listing is separate: it
 * reads the printcap through the sender's shared state, under app.printcap_lock.
 */
#include "printerapp/kor_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "common/io.h"
#include "printerapp/app.h"
#include "sender/printcap.h"
#include "sender/state.h"
#include "spooler/device_uri.h"
#include "spooler/sender_run.h"

namespace {

// Devices open at once: one per printer that prints at the moment.
constexpr int max_devices = 64;
KorDevice devices[max_devices];
// Guards the claiming and freeing of slots. Between the two, a slot is used through its device
// without the lock.
pthread_mutex_t devices_lock = PTHREAD_MUTEX_INITIALIZER;

struct ListContext {
  pappl_device_cb_t cb;
  void* data;
  // Set once cb returns true; no further printer is offered after that.
  bool stop;
};

void offer_device(const char* name, ListContext* list) {
  if (list->stop || !plain_printer_name(name)) return;
  FixedText<160> uri, info, id;
  uri.format("kor://%s", name);
  info.format("%s (kor print server)", name);
  id.format("MFG:kor;MDL:print server;DES:%s;", name);
  list->stop = list->cb(info.c_str(), uri.c_str(), id.c_str(), list->data);
}

// Every printer of the printcap, in file order, with the sender's own
// printcap reader.
bool list_devices(pappl_device_cb_t cb, void* data, pappl_deverror_cb_t err_cb, void* err_data) {
  ListContext list{cb, data, false};
  int found = 0;
  // Held for the whole listing, because the reader works through the shared sender.lfp and
  // sender.pcfp.
  pthread_mutex_lock(&app.printcap_lock);
  // The reader reports what it finds into the job log, which a listing has
  // not.
  sender.lfp = fopen("/dev/null", "we");
  if (sender.lfp != nullptr) {
    FixedText<128> name;
    long from = 0;
    while (!list.stop && next_printcap_printer(&from, name) == 0) {
      // Counted before the name is checked, so a printcap whose names are all skipped is not
      // reported as empty.
      ++found;
      offer_device(name.c_str(), &list);
    }
    // The reader can leave the printcap open between calls; clearing the pointer keeps the next
    // listing off a closed file.
    if (sender.pcfp != nullptr) fclose(sender.pcfp);
    sender.pcfp = nullptr;
    fclose(sender.lfp);
    sender.lfp = nullptr;
  }
  pthread_mutex_unlock(&app.printcap_lock);
  if (found == 0 && err_cb != nullptr) err_cb("No kor printer in the printcap", err_data);
  return list.stop;
}

bool open_device(pappl_device_t* device, const char* uri, const char*) {
  FixedText<256> printer;
  FixedText<32> build;
  RetrySchedule schedule;
  if (parse_kor_uri(uri, printer, build, schedule) < 0) {
    papplDeviceError(device, "Device URI is not kor://PRINTER[?sender=BUILD&...]: %s", uri);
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
    // Marked under the lock, so two openings at once cannot claim the same slot.
    slot->used = true;
    slot->printer = printer;
    slot->build = build;
    slot->schedule = schedule;
    slot->fd = fd;
  }
  pthread_mutex_unlock(&devices_lock);
  if (slot == nullptr) {
    // No slot owns the file yet, so close_device would never close it.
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
  // Closed and reset before the slot is free to claim; otherwise a new opening's fd could be
  // overwritten with -1.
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
  // Leaves the file offset behind the last byte written, so reading the data back through this
  // descriptor means going to the start first.
  return write_all(d->fd, buffer, bytes);
}

pappl_preason_t device_status(pappl_device_t*) { return PAPPL_PREASON_NONE; }

}  // namespace

int parse_kor_uri(const char* uri, FixedText<256>& printer, FixedText<32>& build,
                  RetrySchedule& schedule) {
  // Set before the URI is read, so it stands when no sender is named.
  build.assign("korsend");
  return read_device_uri(uri, printer, build, schedule);
}

KorDevice* kor_device(pappl_device_t* device) {
  void* data = papplDeviceGetData(device);
  // Compares addresses only, so another scheme's data is never read as a KorDevice, and no lock is
  // needed.
  for (KorDevice& d : devices)
    if (data == &d) return &d;
  return nullptr;
}

void add_kor_scheme() {
  papplDeviceAddScheme("kor", PAPPL_DEVTYPE_CUSTOM_NETWORK, list_devices, open_device, close_device,
                       read_device, write_device, device_status, nullptr);
}
