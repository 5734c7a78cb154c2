#include "sender/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "common/private_file.h"
#include "sender/profile.h"
#include "sender/state.h"
#include "transport/transport.h"

namespace {

// A file that only reserves the base name is ours only for the run.
void release_base_name() {
  if (!sender.base_reserved.empty()) unlink(sender.base_reserved.c_str());
}

// Opens path as the log: a private file, an earlier file of this user's
// emptied and its mode tightened. A refused file is said on standard error
// at once, and *why keeps the reason for the log.
FILE* create_private(const char* path, const char** why) {
  FILE* f = open_private_stream(path, PrivateOpen::reuse, why);
  if (f != nullptr) {
    fchmod(fileno(f), 0600);
    return f;
  }
  if (*why != nullptr)
    fprintf(stderr, "%s: refused log %s: %s\n", build_profile.program, path, *why);
  return nullptr;
}

// The base name "<dir>/<prefix>XXXXXX" is the run's alone for its log and
// the files beside it (.tmp, .hdr, .inp). It is reserved in one step by a
// file created with a unique name, exclusively (never through a link), mode
// 0600: "<base>.log", which is the default log itself; where the directory
// leaves no room for the suffix, the base name itself. Every run in one
// directory reserves the same way, so none can choose a name another holds.
// Returns the reserving file's descriptor (its name in *reserved), or -1
// when no unique name can be made: the template stands as the base name.
int reserve_base_name(FixedText<80>& reserved) {
  FixedText<80> dir;
  if (sender.log_dir_given)
    dir = sender.file_template;
  else if (builtin_path(sender.file_template.c_str(), dir) < 0)
    dir.clear();
  FixedText<80> name;
  if (dir.empty() || !name.format("%s/%sXXXXXX", dir.c_str(), build_profile.name_prefix)) {
    // No room for a unique name: the template itself stands as the base name
    // and the log falls back below.
    sender.file_template.format("%s/%sXXXXXX", sender.file_template.c_str(),
                                build_profile.name_prefix);
    return -1;
  }
  int suffix = reserved.format("%s.log", name.c_str()) ? 4 : 0;
  if (suffix == 0) reserved = name;
  int fd = mkostemps(reserved.data(), suffix, O_CLOEXEC);
  if (fd < 0) {
    sender.file_template = name;  // the template as it was: no unique name exists
    return -1;
  }
  sender.file_template.assign(reserved.c_str(), reserved.size() - suffix);
  fchmod(fd, 0600);
  return fd;
}

// The log at the reserved name "<base>.log", already created.
FILE* reserved_log(int fd) {
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

}  // namespace

void open_log() {
  FixedText<80> reserved;
  int fd = reserve_base_name(reserved);
  sender.lfile = sender.file_template.c_str();
  if (sender.special_log == 0 && !sender.logfile.format("%s.log", sender.lfile))
    sender.logfile.clear();

  // Without a reserved base name the default log name is not unique: use the
  // fallback rather than a name another run may share.
  const char* refused = nullptr;
  if (fd >= 0) {
    if (sender.special_log == 0 && reserved == sender.logfile.c_str()) {
      sender.log_holds_base = 1;
      sender.lfp = reserved_log(fd);
    } else {
      close(fd);  // only a reservation: it goes at exit
      sender.base_reserved = reserved;
      atexit(release_base_name);
    }
  }
  bool named = sender.special_log != 0 || fd >= 0;
  if (sender.lfp == nullptr && named && !sender.logfile.empty())
    sender.lfp = create_private(sender.logfile.c_str(), &refused);
  if (sender.lfp != nullptr) return;

  sender.killlog = 0;
  FixedText<256> fallback;
  const char* fallback_refused = nullptr;
  if (builtin_path(build_profile.fallback_log, fallback) == 0)
    sender.lfp = create_private(fallback.c_str(), &fallback_refused);
  if (sender.lfp == nullptr) sender.lfp = stderr;
  logprintf("could not open file %s\n", sender.logfile.c_str());
  // Standard error has had the refusal of the fallback already.
  if (refused != nullptr && sender.lfp != stderr)
    logprintf("refused log %s: %s\n", sender.logfile.c_str(), refused);
}

void leave_first_log_name() {
  if (sender.log_holds_base == 0) {
    unlink(sender.logfile.c_str());
    return;
  }
  // The first name keeps the base name reserved until the run ends.
  sender.log_holds_base = 0;
  sender.base_reserved = sender.logfile;
  atexit(release_base_name);
}

FILE* open_run_file(const char* path, const char* failed, const char* what) {
  const char* refused = nullptr;
  FILE* f = open_private_stream(path, PrivateOpen::reuse, &refused);
  if (f != nullptr) return f;
  write_errorf("%s: %s", failed, path);
  if (refused != nullptr) {
    write_errorf("refused %s %s: %s", what, path, refused);
    fprintf(stderr, "%s: refused %s %s: %s\n", build_profile.program, what, path, refused);
  }
  return nullptr;
}

FILE* read_run_file(const char* path, const char* what) {
  const char* refused = nullptr;
  FILE* f = open_private_input_stream(path, &refused);
  if (f == nullptr && refused != nullptr) {
    write_errorf("refused %s %s: %s", what, path, refused);
    fprintf(stderr, "%s: refused %s %s: %s\n", build_profile.program, what, path, refused);
  }
  return f;
}

void write_start_lines(const char* argv0) {
  char when[32];
  ctime_r(&sender.timestamp, when);
  logprintf("In %s (REV=%s: %s%s LING=%d) %s", argv0, build_profile.revision, "SYSV ",
            transport_info.word, transport_info.linger, when + 4);
  logprintf("%s\n", transport_info.interface);
}

void dispose_log() {
  fflush(sender.lfp);
  if (sender.lfp != stderr) fclose(sender.lfp);
  sender.lfp = nullptr;
  if (sender.killlog) unlink(sender.logfile.c_str());
}
