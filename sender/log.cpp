#include "sender/log.h"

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

// The empty file that reserves the base name is ours only for the run.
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
  if (*why != nullptr) fprintf(stderr, "%s: refused log %s: %s\n", build_profile.program, path, *why);
  return nullptr;
}

// Reserves "<dir>/<prefix>XXXXXX" atomically: the unique name is created as
// an empty file, so no other run can choose it between choosing and using.
void make_base_name() {
  FixedText<80> dir;
  if (sender.log_dir_given)
    dir = sender.file_template;
  else if (builtin_path(sender.file_template.c_str(), dir) < 0)
    dir.clear();
  FixedText<80> name;
  if (dir.empty() || !name.format("%s/%sXXXXXX", dir.c_str(), build_profile.name_prefix)) {
    // No room for a unique name: the template itself stands as the base name
    // and the log falls back below.
    sender.file_template.format("%s/%sXXXXXX", sender.file_template.c_str(), build_profile.name_prefix);
    return;
  }
  FixedText<80> chosen = name;
  int fd = mkstemp(chosen.data());
  if (fd < 0) {
    sender.file_template = name;  // the template as it was: no unique name exists
    return;
  }
  sender.file_template = chosen;
  close(fd);
  sender.base_reserved = chosen;
  atexit(release_base_name);
}

}  // namespace

void open_log() {
  make_base_name();
  sender.lfile = sender.file_template.c_str();
  if (sender.special_log == 0 && !sender.logfile.format("%s.log", sender.lfile)) sender.logfile.clear();

  // Without a reserved base name the default log name is not unique: use the
  // fallback rather than a name another run may share.
  bool named = sender.special_log != 0 || !sender.base_reserved.empty();
  const char* refused = nullptr;
  if (named && !sender.logfile.empty()) sender.lfp = create_private(sender.logfile.c_str(), &refused);
  if (sender.lfp != nullptr) return;

  sender.killlog = 0;
  FixedText<256> fallback;
  const char* fallback_refused = nullptr;
  if (builtin_path(build_profile.fallback_log, fallback) == 0)
    sender.lfp = create_private(fallback.c_str(), &fallback_refused);
  if (sender.lfp == nullptr) sender.lfp = stderr;
  logprintf("could not open file %s\n", sender.logfile.c_str());
  // Standard error has had the refusal of the fallback already.
  if (refused != nullptr && sender.lfp != stderr) logprintf("refused log %s: %s\n", sender.logfile.c_str(), refused);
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
