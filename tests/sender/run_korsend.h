// Runs the real korsend under a temporary KOR_ROOT and collects what it left.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct KorsendRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string log;  // the job log (the only *.log or the fallback log)
  std::string log_path;
};

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A temporary KOR_ROOT with etc/ and tmp/.
class KorRoot {
 public:
  KorRoot() {
    char dir[] = "/tmp/korsend-e2e-XXXXXX";
    path = mkdtemp(dir);
    mkdir((path + "/etc").c_str(), 0755);
    mkdir((path + "/tmp").c_str(), 0755);
  }
  ~KorRoot() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  void printcap(const std::string& text) const { write_text(path + "/etc/printcap", text); }
  std::string path;
};

// The job log written so far under root ("" when there is none yet).
inline std::string current_log(const KorRoot& root) {
  for (const auto& name : files_in(root.path + "/tmp"))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) return read_text(root.path + "/tmp/" + name);
  return "";
}

// Runs korsend with args (after the program name), stdin from input_path,
// environment KOR_ROOT=root; gives up after timeout_s seconds, or as soon as
// the job log holds stop_when (when not empty).
inline KorsendRun run_korsend(const KorRoot& root, const std::vector<std::string>& args,
                              const std::string& input_path = "/dev/null", int timeout_s = 20,
                              const char* program = KORSEND_PATH, const std::string& stop_when = "") {
  KorsendRun r;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(input_path.c_str(), O_RDONLY);
    if (in >= 0) dup2(in, 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    setenv("KOR_ROOT", root.path.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline ||
        (!stop_when.empty() && current_log(root).find(stop_when) != std::string::npos)) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (const auto& name : files_in(root.path + "/tmp")) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) r.log_path = root.path + "/tmp/" + name;
  }
  if (r.log_path.empty() && access((root.path + "/tmp/KORlog").c_str(), F_OK) == 0)
    r.log_path = root.path + "/tmp/KORlog";
  if (!r.log_path.empty()) r.log = read_text(r.log_path);
  return r;
}

// The log without its first start line, which holds the program path and the
// start time.
inline std::string after_first_line(const std::string& log) {
  auto nl = log.find('\n');
  return nl == std::string::npos ? "" : log.substr(nl + 1);
}
