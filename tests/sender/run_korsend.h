// Runs the real korsend under a temporary KOR_ROOT and collects what it left.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

struct KorsendRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string log;  // the job log (the only *.log or the fallback log)
  std::string log_path;
  std::string err;  // what it wrote to standard error
};

inline std::string read_text(const std::string& path) { return kor_test::read_file(path); }
inline void write_text(const std::string& path, const std::string& text) {
  kor_test::write_file(path, text);
}
using kor_test::files_in;

// A temporary KOR_ROOT with etc/ and tmp/.
class KorRoot : public kor_test::KorRoot {
 public:
  KorRoot() : kor_test::KorRoot("korsend-e2e") {}
};

// Runs korsend with args (after the program name), stdin from input_path,
// environment KOR_ROOT=root; gives up after timeout_s seconds, or as soon as
// the job log holds stop_when (when not empty).
inline KorsendRun run_korsend(const KorRoot& root, const std::vector<std::string>& args,
                              const std::string& input_path = "/dev/null", int timeout_s = 20,
                              const char* program = KORSEND_PATH,
                              const std::string& stop_when = "") {
  kor_test::Launch l;
  l.program = program;
  l.args = args;
  l.root = root.path;
  l.input = input_path;
  l.error = root.path + "/.stderr";
  KorsendRun r;
  r.status = kor_test::run(l, timeout_s, [&] {
               return !stop_when.empty() &&
                      kor_test::job_log(root.path).find(stop_when) != std::string::npos;
             }).status;
  r.log_path = kor_test::job_log_path(root.path);
  if (r.log_path.empty() && access((root.path + "/tmp/KORlog").c_str(), F_OK) == 0)
    r.log_path = root.path + "/tmp/KORlog";
  if (!r.log_path.empty()) r.log = read_text(r.log_path);
  r.err = read_text(l.error);
  return r;
}

// The log without its first start line, which holds the program path and the
// start time.
inline std::string after_first_line(const std::string& log) {
  auto nl = log.find('\n');
  return nl == std::string::npos ? "" : log.substr(nl + 1);
}
