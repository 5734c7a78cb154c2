/*
 * Plays a scripted TCP server on a thread and runs programs or functions in forked children on a
 * pseudo-terminal, collecting what they write. PtyRun::exec and PtyRun::call both go through
 * start_child(); afterwards output reaches the test only when pump() runs, which the waiting
 * methods do on each turn. The server's bytes are handed over by joining its thread, so received()
 * waits for the session's end. Temporary files and folders share one scratch directory that the
 * process that made it removes at exit.
 */
#include "console_harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static constexpr int patience_ms = 10000;

// A child forked from the test process holds copies of the test's threads
// that are not running; the leak check at its exit would only report them.
static bool forked_child = false;
// LeakSanitizer looks this hook up by its name, hence extern "C"; a result of 1 turns the check
// off.
extern "C" int __lsan_is_turned_off() { return forked_child ? 1 : 0; }

// Only the soft limit drops to 3; the hard limit stays, so the exit handler may raise it again.
// before is static because a handler without captures has to reach it.
void limit_descriptors_to_three() {
  static rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  atexit([] { setrlimit(RLIMIT_NOFILE, &before); });  // the process's own exit needs files
  rlimit r{3, before.rlim_max};
  setrlimit(RLIMIT_NOFILE, &r);
}

static int listen_on(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 2) < 0) {
    perror("test console");
    abort();
  }
  return fd;
}

static bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, patience_ms) == 1;
}

TestConsole::TestConsole(const char* addr, int port, std::vector<Step> steps)
    : steps_(std::move(steps)) {
  // Listening starts before the thread does, so a client started right after the constructor finds
  // the port open.
  int listener = listen_on(addr, port);
  thread_ = std::thread([this, listener] { serve(listener); });
}

TestConsole::~TestConsole() { received(); }

const std::string& TestConsole::received() {
  // received_ is filled by the server thread without a lock; joining first makes it readable here.
  // joined_ lets the destructor call this again without a second join.
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return received_;
}

void TestConsole::serve(int listener) {
  int fd = readable(listener) ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (fd < 0) return;
  // Reads one byte at a time, so that what follows a CR stays in the socket for the next step.
  // Without through_cr it goes on until the client closes or is quiet for ten seconds.
  auto take = [&](bool through_cr) {
    char c;
    while (readable(fd) && read(fd, &c, 1) == 1) {
      received_ += c;
      if (through_cr && c == '\r') return;
    }
  };
  for (const Step& s : steps_) {
    if (s.kind == Step::send) {
      if (write(fd, s.text.data(), s.text.size()) < 0) break;
    } else if (s.kind == Step::expect) {
      take(true);
    } else {
      close(fd);
      return;
    }
  }
  take(false);
  close(fd);
}

PtyRun::PtyRun(PtyRun&& o) noexcept
    : err(std::move(o.err)),
      pid_(o.pid_),
      master_(o.master_),
      slave_(o.slave_),
      err_(o.err_),
      status_(o.status_),
      out_(std::move(o.out_)),
      root_(std::move(o.root_)) {
  // The moved-from object must not kill the child or close the descriptors in its destructor.
  o.pid_ = -1;
  o.master_ = o.slave_ = o.err_ = -1;
}

PtyRun::~PtyRun() {
  // A status already collected means the child is reaped and its pid may belong to another
  // process, so no signal is sent then.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {master_, slave_, err_})
    if (fd >= 0) close(fd);
}

static PtyRun* start_child(PtyRun& run, int& master, int& slave, int& err, pid_t& pid,
                           const std::string* stdin_text, const std::function<void()>& body) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) abort();
  int pipefd[2];
  if (pipe(pipefd) < 0) abort();
  std::string input_path = stdin_text ? temp_file(*stdin_text) : std::string();
  pid = fork();
  if (pid == 0) {
    forked_child = true;
    // Only a session leader without a controlling terminal can take one, so setsid() must come
    // before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    int in = stdin_text ? open(input_path.c_str(), O_RDONLY) : slave;
    dup2(in, 0);
    dup2(slave, 1);
    dup2(pipefd[1], 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    body();
    // Exit code 99 tells that body returned instead of exiting; exec() uses 98 for a program that
    // could not be started.
    _exit(99);
  }
  close(pipefd[1]);
  err = pipefd[0];
  // Non-blocking reads let pump() drain both descriptors until nothing is left. The parent keeps
  // the slave open too, to read the terminal's settings through it.
  fcntl(master, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
  return &run;
}

PtyRun PtyRun::exec(const std::string& path, const std::vector<std::string>& args,
                    const std::string* stdin_text, const std::function<void()>& before) {
  PtyRun run;
  run.root_ = temp_dir();
  std::string root = run.root_;
  start_child(run, run.master_, run.slave_, run.err_, run.pid_, stdin_text, [&] {
    setenv("KOR_ROOT", root.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (before) before();
    execv(path.c_str(), argv.data());
    _exit(98);
  });
  return run;
}

PtyRun PtyRun::call(const std::function<void()>& body, const std::string* stdin_text) {
  PtyRun run;
  start_child(run, run.master_, run.slave_, run.err_, run.pid_, stdin_text, body);
  return run;
}

void PtyRun::pump(int timeout_ms) {
  pollfd p[2] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(p, 2, timeout_ms) <= 0) return;
  char b[4096];
  ssize_t n;
  while ((n = read(master_, b, sizeof b)) > 0) out_.append(b, static_cast<size_t>(n));
  while ((n = read(err_, b, sizeof b)) > 0) err.append(b, static_cast<size_t>(n));
}

std::string PtyRun::screen() const {
  std::string s;
  for (char c : out_)
    if (c != '\r') s += c;
  return s;
}

bool PtyRun::expect(const std::string& text) {
  for (int waited = 0; waited < patience_ms; waited += 20) {
    if (screen().find(text) != std::string::npos) return true;
    pump(20);
  }
  // One more look, for text that came with the last pump.
  return screen().find(text) != std::string::npos;
}

bool PtyRun::expect_err(const std::string& text) {
  for (int waited = 0; waited < patience_ms; waited += 20) {
    if (err.find(text) != std::string::npos) return true;
    pump(20);
  }
  return err.find(text) != std::string::npos;
}

void PtyRun::type(const std::string& text) {
  if (write(master_, text.data(), text.size()) < 0) perror("type");
}

void PtyRun::end_input() {
  termios t{};
  tcgetattr(slave_, &t);
  // The end-of-file character is asked of the terminal, not assumed.
  char eof = static_cast<char>(t.c_cc[VEOF]);
  if (write(master_, &eof, 1) < 0) perror("end_input");
}

int PtyRun::wait() {
  for (int waited = 0; status_ < 0 && waited < patience_ms; waited += 20) {
    int st = 0;
    // Polling without blocking lets pump() empty the terminal and the pipe meanwhile; a child
    // stuck on a full buffer could otherwise not finish. A child still running after ten seconds
    // is killed and gives 137, that is 128 + 9.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    pump(20);
  }
  if (status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  pump(0);
  pump(0);
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

bool PtyRun::echo_on() const {
  termios t{};
  tcgetattr(slave_, &t);
  return (t.c_lflag & ECHO) != 0;
}

bool PtyRun::echo_becomes(bool on) {
  for (int waited_ms = 0; echo_on() != on; waited_ms += 10) {
    if (waited_ms >= patience_ms) return false;
    pump(10);
  }
  return true;
}

std::string capture_fd(int fd, const std::function<void()>& f) {
  std::string path = temp_file("");
  // Text buffered earlier must go to the old destination, and what f buffers must be flushed
  // before the descriptor is put back.
  fflush(stdout);
  fflush(stderr);
  int saved = dup(fd);
  int to = open(path.c_str(), O_WRONLY | O_TRUNC);
  dup2(to, fd);
  close(to);
  f();
  fflush(stdout);
  fflush(stderr);
  dup2(saved, fd);
  close(saved);
  std::string got;
  FILE* in = fopen(path.c_str(), "r");
  int c;
  while ((c = fgetc(in)) != EOF) got += static_cast<char>(c);
  fclose(in);
  unlink(path.c_str());
  return got;
}

void with_stdin(const std::string& bytes, const std::function<void()>& f) {
  std::string path = temp_file(bytes);
  int saved = dup(0);
  int from = open(path.c_str(), O_RDONLY);
  dup2(from, 0);
  close(from);
  f();
  dup2(saved, 0);
  close(saved);
  unlink(path.c_str());
}

// The files and folders a test process makes live in one folder of its
// own, removed with all it holds when the process ends, whatever the tests'
// outcome; a forked child that exits leaves it to the test process.
static std::string scratch;
static pid_t scratch_owner = -1;

static int remove_entry(const char* path, const struct stat*, int, FTW*) {
  remove(path);
  // Returning 0 keeps the walk going even when an entry could not be removed.
  return 0;
}

static void remove_scratch() {
  // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed;
  // FTW_PHYS does not follow links out of the scratch directory.
  if (getpid() == scratch_owner) nftw(scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

static const std::string& scratch_dir() {
  if (scratch.empty()) {
    char path[] = "/tmp/kor-console-XXXXXX";
    if (mkdtemp(path) == nullptr) abort();
    scratch = path;
    scratch_owner = getpid();
    atexit(remove_scratch);
  }
  return scratch;
}

std::string temp_file(const std::string& bytes) {
  std::string path = scratch_dir() + "/file-XXXXXX";
  // mkstemp replaces the X characters in place, so path holds the real name afterwards.
  int fd = mkstemp(path.data());
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    abort();
  close(fd);
  return path;
}

std::string temp_dir() {
  std::string path = scratch_dir() + "/root-XXXXXX";
  if (mkdtemp(path.data()) == nullptr) abort();
  return path;
}
