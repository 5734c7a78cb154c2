#include "tests/spooler/spoolers.h"

#include <fcntl.h>
#include <net/if.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kor_test {

namespace {

bool namespaces_entered = false;
std::string namespace_why = "not tried";

bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

struct passwd* lp_user() {
  return getpwnam("lp");
}

void give_to_lp(const std::string& path, int mode) {
  struct passwd* lp = lp_user();
  if (lp != nullptr) chown(path.c_str(), lp->pw_uid, lp->pw_gid);
  chmod(path.c_str(), mode);
}

void install_program(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
}

bool mount_bind(const std::string& from, const std::string& to, std::string& why) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
  why = "cannot bind " + from + " on " + to + ": " + strerror(errno);
  return false;
}

}  // namespace

bool enter_namespaces(std::string& why) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) < 0) {
    why = std::string("cannot unshare namespaces: ") + strerror(errno);
    namespace_why = why;
    return false;
  }
  // The tests go on in the first process of the new process tree. When it
  // ends, the system ends every other process of the tree: daemons that
  // detached themselves, and whatever a failed test left running. This
  // process only waits for it and passes its status on.
  pid_t tests = fork();
  if (tests < 0) {
    why = std::string("cannot start the tests' process: ") + strerror(errno);
    namespace_why = why;
    return false;
  }
  if (tests > 0) {
    int status = 0;
    while (waitpid(tests, &status, 0) < 0 && errno == EINTR) {}
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // A /proc of the new tree, so that process ids read there (by pgrep, by
  // a sanitizer's leak check) are the ones that count here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0 ||
      !loopback_up()) {
    why = std::string("cannot set up the private mounts or loopback: ") + strerror(errno);
    namespace_why = why;
    return false;
  }
  namespaces_entered = true;
  return true;
}

bool in_namespaces() { return namespaces_entered; }
const std::string& namespace_failure() { return namespace_why; }

bool running(const std::string& program) {
  // The tree's own /proc lists only its processes.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    if (cmdline.compare(0, cmdline.find('\0'), program) == 0 && !cmdline.empty()) return true;
  }
  return false;
}

ToolRun tool(const std::string& program, const std::vector<std::string>& args,
             const std::vector<Launch::Variable>& env, const std::string& input) {
  TempDir scratch("kor-tool");
  Launch l;
  l.program = program;
  l.args = args;
  l.env = env;
  l.input = input;
  l.output = scratch / "out";
  l.error = scratch / "out";
  ToolRun r;
  r.status = run(l, 60).status;
  r.output = read_file(scratch / "out");
  return r;
}

InstalledRoot::InstalledRoot()
    : KorRoot("kor-spooler", {"etc", "tmp", "out", "spool", "usr", "usr/kor", "usr/kor/bin"}) {
  chmod(path.c_str(), 0755);
  chmod((path + "/tmp").c_str(), 01777);
  for (const char* program : {"korsend", "korsend-sock", "korlpd"})
    install_program(std::string(BIN_DIR) + "/" + program, path + "/usr/kor/bin/" + program);
}

std::string InstalledRoot::spool_dir(const std::string& name) const {
  std::string dir = path + "/spool/" + name;
  make_dir(dir, 0755);
  give_to_lp(dir, 0755);
  return dir;
}

CupsServer::CupsServer(const InstalledRoot& root) : root_(root), dir_(root.path + "/cups") {}

bool CupsServer::start() {
  const std::string& d = dir_;
  for (const char* sub :
       {"", "/etc", "/spool", "/spool/tmp", "/cache", "/state", "/bin", "/bin/backend", "/log"})
    make_dir(d + sub, 0755);
  struct passwd* lp = lp_user();
  if (lp == nullptr) return false;
  chown((d + "/spool").c_str(), 0, lp->pw_gid);
  chmod((d + "/spool").c_str(), 0710);
  chown((d + "/spool/tmp").c_str(), 0, lp->pw_gid);
  chmod((d + "/spool/tmp").c_str(), 01770);
  for (const char* sub : {"/cache", "/state"}) {
    chown((d + sub).c_str(), 0, lp->pw_gid);
    chmod((d + sub).c_str(), 0775);
  }
  for (const char* sub : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"})
    symlink((std::string("/usr/lib/cups/") + sub).c_str(), (d + "/bin/" + sub).c_str());
  // Owned by root, mode 0755: the scheduler runs it as lp, as installed.
  install_program(std::string(BIN_DIR) + "/kor", d + "/bin/backend/kor");

  write_file(d + "/etc/cupsd.conf",
             "Listen " + socket() +
                 "\nLogLevel debug\nJobRetryInterval 1\nJobRetryLimit 20\nBrowsing No\n"
                 "<Location />\nOrder allow,deny\nAllow all\n</Location>\n");
  write_file(d + "/etc/cups-files.conf",
             "ServerRoot " + d + "/etc\nRequestRoot " + d + "/spool\nTempDir " + d +
                 "/spool/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nServerBin " + d +
                 "/bin\nDataDir /usr/share/cups\n"
                 "User lp\nGroup lp\nSystemGroup root\nAccessLog " +
                 d + "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                 "/log/page_log\nPrintcap " + d + "/printcap\nSetEnv KOR_ROOT " + root_.path +
                 "\n");
  Launch l;
  l.program = "/usr/sbin/cupsd";
  l.args = {"-f", "-c", d + "/etc/cupsd.conf", "-s", d + "/etc/cups-files.conf"};
  l.output = d + "/log/cupsd.out";
  l.error = d + "/log/cupsd.out";
  if (!cupsd_.start(l)) return false;
  for (int i = 0; i < 100; ++i) {
    if (client("/usr/bin/lpstat", {"-r"}).output.find("is running") != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void CupsServer::stop() {
  if (cupsd_.running()) cupsd_.stop(SIGTERM, 10);
}

ToolRun CupsServer::client(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input) const {
  return tool(program, args, {{"CUPS_SERVER", socket()}}, input);
}

bool CupsServer::wait_completed(const std::string& id, int timeout_s) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (client("/usr/bin/lpstat", {"-W", "completed", "-o"}).output.find(id + " ") !=
        std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::string CupsServer::error_log() const { return read_file(dir_ + "/log/error_log"); }

LpdServer::LpdServer(const InstalledRoot& root) : root_(root), spool_(root.path + "/lpd-spool") {}

std::string LpdServer::spool_dir(const std::string& name) const {
  make_dir(spool_, 0755);
  std::string dir = spool_ + "/" + name;
  make_dir(dir, 0755);
  give_to_lp(dir, 02775);
  // lp= names the kor printer: a plain file of that name in the spool
  // directory, which lpd opens as the filter's output and nobody writes.
  write_file(dir + "/" + name, "");
  give_to_lp(dir + "/" + name, 0644);
  return "/var/spool/lpd/" + name;
}

bool LpdServer::start(std::string& why) {
  // lpd has no foreground mode and fixed paths: its /dev (it listens on
  // /dev/printer), /run (its process id), spool area and printcap are
  // this test program's own. The /dev is a fresh one with the few devices
  // lpd and its filters use, made here: nothing of the machine's /dev is
  // bound into the test's folders.
  make_dir(spool_, 0755);
  make_dir(root_.path + "/lpd-run", 0755);
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") < 0) {
    why = std::string("cannot mount /dev: ") + strerror(errno);
    return false;
  }
  mounted_.push_back("/dev");
  struct Node {
    const char* name;
    int major, minor;
  };
  for (Node n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"random", 1, 8},
                 Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    std::string path = std::string("/dev/") + n.name;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) < 0) {
      why = "cannot make " + path + ": " + strerror(errno);
      return false;
    }
    chmod(path.c_str(), 0666);
  }
  for (auto [from, to] : {std::pair<std::string, std::string>{root_.path + "/lpd-run", "/run"},
                          {spool_, "/var/spool/lpd"},
                          {root_.path + "/etc/printcap", "/etc/printcap"}}) {
    if (!mount_bind(from, to, why)) return false;
    mounted_.push_back(to);
  }
  ToolRun r = tool("/usr/sbin/lpd", {}, {{"KOR_ROOT", root_.path}});
  if (r.status != 0) {
    why = "lpd did not start: " + r.output;
    return false;
  }
  for (int i = 0; i < 100 && pid_ <= 0; ++i) {
    pid_ = atoi(read_file("/run/lpd.pid").c_str());
    if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (pid_ <= 0) why = "lpd wrote no process id";
  return pid_ > 0;
}

void LpdServer::stop() {
  // lpd detached itself, so it is a child of ours now: the tests run as the
  // first process of their own process tree, where lpd's id counts.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) != 0;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_ = -1;
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  mounted_.clear();
}

ToolRun LpdServer::client(const std::string& program, const std::vector<std::string>& args) const {
  return tool(program, args, {{"KOR_ROOT", root_.path}});
}

std::string host_name() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace kor_test
