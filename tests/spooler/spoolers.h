// The real spoolers, run for a test: a cupsd with a configuration tree of
// its own and a BSD lpd in a mount namespace of its own, both printing
// through the installed adapters and korsend into a test's KOR_ROOT.
//
// The test program runs in namespaces of its own (see enter_namespaces):
// its own network with only the loopback, its own mounts, and its own
// process tree, whose first process runs the tests; when it ends, however
// it ends, every daemon left behind ends with it.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kor_test {

// Unshares network, mounts and process ids, and returns in the first
// process of the new process tree with the loopback up; the calling process
// waits for that one and exits with its status. false (why says why) when
// this machine does not allow it: the tests then run where they are.
bool enter_namespaces(std::string& why);
// Whether enter_namespaces succeeded; the daemon tests skip otherwise.
bool in_namespaces();
const std::string& namespace_failure();

// Whether a process of this process tree runs program (its first argument).
bool running(const std::string& program);
// This host's own name, as the banners of its local jobs give it.
std::string host_name();

// What a command printed (standard output and error) and its exit status.
struct ToolRun {
  int status = -1;
  std::string output;
};
ToolRun tool(const std::string& program, const std::vector<std::string>& args,
             const std::vector<Launch::Variable>& env = {}, const std::string& input = "/dev/null");

// A KOR_ROOT that the user lp can walk through: the sender builds and the
// adapters installed under usr/kor/bin, the printcap in etc/, logs in tmp/,
// korsim's files in out/, spool directories of lp's own under spool/.
class InstalledRoot : public KorRoot {
 public:
  InstalledRoot();
  // A spool directory owned by lp: root/spool/name.
  std::string spool_dir(const std::string& name) const;
};

// cupsd -f on a socket inside root/cups, with the kor backend as its only
// backend. Stopped (SIGTERM, then SIGKILL) at the end.
class CupsServer {
 public:
  explicit CupsServer(const InstalledRoot& root);
  ~CupsServer() { stop(); }

  bool start();
  void stop();
  // Runs a CUPS client program (lp, lpstat, lpadmin, ...) against this server.
  ToolRun client(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "/dev/null") const;
  // Waits until lpstat lists job id among the completed jobs.
  bool wait_completed(const std::string& id, int timeout_s = 30) const;
  std::string error_log() const;
  std::string socket() const { return dir_ + "/cups.sock"; }

 private:
  const InstalledRoot& root_;
  std::string dir_;
  Process cupsd_;
};

// lpd with its own /dev, /run, /var/spool/lpd and /etc/printcap (the root's
// printcap), started with KOR_ROOT set so its filters find the root's
// programs. lpd detaches itself; it is stopped by the process id it writes,
// and its mounts go with it.
class LpdServer {
 public:
  explicit LpdServer(const InstalledRoot& root);
  ~LpdServer() { stop(); }

  // Mounts its private directories and starts it; the printcap must be
  // written first, and spool directories made with spool_dir.
  bool start(std::string& why);
  void stop();
  // A spool directory /var/spool/lpd/name, owned by lp, with the empty
  // device file name in it (the entry's lp=name).
  std::string spool_dir(const std::string& name) const;
  ToolRun client(const std::string& program, const std::vector<std::string>& args) const;

 private:
  const InstalledRoot& root_;
  std::string spool_;
  int pid_ = -1;  // as lpd wrote it
  std::vector<std::string> mounted_;
};

}  // namespace kor_test
