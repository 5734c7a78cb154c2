// The filter step, run through the real korsend: the filter runs before any
// connection is made, so its command lines, files and exits show in the log
// directory whatever happens at the connection afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "sender/filter.h"
#include "sender/outcome.h"
#include "sender/state.h"
#include "support.h"

namespace {

struct Outcome {
  int status = -1;               // exit status of korsend
  std::string base;              // the run's unique base name (log directory + "/KORxxxxxx")
  std::vector<std::string> log;  // log lines, stamps replaced by "@ "
  std::string log_text;
};

class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    make_dir(root / "tmp");
    make_dir(root / "etc");
    logs = root / "logs";
    make_dir(logs);
    // The filter upper-cases its input and records each run's arguments,
    // one per line, in calls/N.
    make_dir(root / "calls");
    write_file(root / "filter.sh",
               "n=$(ls '" + root.path +
                   "/calls' | wc -l)\n"
                   "printf '%s\\n' \"$@\" > '" +
                   root.path +
                   "/calls/'$((n + 1))\n"
                   "case \"$FAIL_ON\" in *\" $((n + 1)) \"*) exit 3;; esac\n"
                   "tr a-z A-Z\n",
               0755);
    filter = "/bin/sh " + root.path + "/filter.sh";
  }

  // Runs korsend for printer lp1 with the job data on its standard input.
  // Printcap search is off unless the test wrote a printcap entry.
  Outcome korsend(std::vector<std::string> args, const std::string& data,
                  const std::string& fail_on = "") {
    write_file(root / "job.data", data);
    std::vector<std::string> argv = {KORSEND_PATH, printcap ? "lp1" : "127.0.0.1", "job=17"};
    if (!printcap) argv.push_back("-pc");
    argv.push_back("-q");
    argv.push_back("retry=0");
    argv.push_back("log=" + logs);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(root.path.c_str()) != 0) _exit(126);
      int in = open((root / "job.data").c_str(), O_RDONLY);
      dup2(in, 0);
      setenv("KOR_ROOT", root.path.c_str(), 1);
      setenv("FAIL_ON", (" " + fail_on + " ").c_str(), 1);
      if (ignore_children) signal(SIGCHLD, SIG_IGN);  // exec keeps it so
      std::vector<char*> v;
      for (std::string& a : argv) v.push_back(a.data());
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (DIR* d = opendir(logs.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() == 13 && n.rfind("KOR", 0) == 0 && n.substr(9) == ".log")
          r.base = logs + "/" + n.substr(0, 9);
      }
      closedir(d);
    }
    r.log_text = read_file(r.base + ".log");
    r.log = log_lines(r.log_text);
    return r;
  }

  void use_printcap(const std::string& fields) {
    write_file(root / "etc/printcap", "lab:lp=lp1:_n=127.0.0.1:_q=disable:" + fields + "\n");
    printcap = true;
  }

  // The lines the filter step wrote, before the connection lines: "Filter: "
  // lines and fatal lines.
  static std::vector<std::string> filter_lines(const Outcome& r) {
    std::vector<std::string> out;
    for (const std::string& l : r.log) {
      if (l.rfind("         Connecting to Server", 0) == 0) break;
      if (l.rfind("@ Filter: ", 0) == 0 || l.rfind("@ FATAL ERROR", 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::string call(int n) { return read_file(root / ("calls/" + std::to_string(n))); }
  int calls() {
    int n = 0;
    while (exists(root / ("calls/" + std::to_string(n + 1)))) ++n;
    return n;
  }
  // The run went past the filter step to the connection.
  static bool reached_connection(const Outcome& r) {
    return r.log_text.find("         Connecting to Server: 127.0.0.1") != std::string::npos;
  }

  TempDir root;
  std::string logs, filter;
  bool printcap = false;
  bool ignore_children = false;  // korsend starts with SIGCHLD ignored
};

TEST_F(Filter, PlainModeFiltersIntoTheTemporaryFile) {
  struct {
    std::vector<std::string> parms;
    const char* parms_text;  // as the log shows them
  } cases[] = {{{"-fp", "-l", "66"}, " -l 66"}, {{}, ""}, {{"-fp", "", "x"}, "  x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parms_text);
    system(("rm -f " + logs + "/* " + root.path + "/calls/*").c_str());
    std::vector<std::string> args = {"filter=" + filter};
    args.insert(args.end(), c.parms.begin(), c.parms.end());
    Outcome r = korsend(args, "hello\fworld\n");
    EXPECT_EQ(filter_lines(r), std::vector<std::string>{"@ Filter: " + filter + " " + c.parms_text +
                                                        " > " + r.base + ".tmp"});
    EXPECT_TRUE(reached_connection(r));
    EXPECT_EQ(read_file(r.base + ".tmp"), "HELLO\fWORLD\n");
    EXPECT_FALSE(exists(r.base + ".hdr"));
    EXPECT_FALSE(exists(r.base + ".inp"));
    std::string want;
    for (std::size_t i = 1; i < c.parms.size(); ++i) want += c.parms[i] + "\n";
    if (c.parms.empty()) want = "\n";  // printf with no arguments still prints one line
    EXPECT_EQ(call(1), want);
    EXPECT_EQ(calls(), 1);
  }
}

TEST_F(Filter, SplitModeFiltersHeaderAndDataApart) {
  use_printcap("_post=0:");
  Outcome r =
      korsend({"filter=" + filter, "-fp", "-w", "80"}, "banner page\n\fthe job\nline two\n");
  std::string tmp = r.base + ".tmp", hdr = r.base + ".hdr", inp = r.base + ".inp";
  EXPECT_EQ(filter_lines(r),
            (std::vector<std::string>{"@ Filter: " + filter + "  -w 80 > " + hdr + " < " + tmp,
                                      "@ Filter: " + filter + "  -w 80 > " + tmp + " < " + inp}));
  EXPECT_TRUE(reached_connection(r));
  EXPECT_EQ(read_file(hdr), "BANNER PAGE\n\f");
  EXPECT_EQ(read_file(tmp), "THE JOB\nLINE TWO\n");
  EXPECT_FALSE(exists(inp));
  EXPECT_EQ(call(1), "-w\n80\n");
  EXPECT_EQ(call(2), "-w\n80\n");
}

TEST_F(Filter, SplitModeWithFormFeedFirst) {
  use_printcap("_post:");
  Outcome r = korsend({"filter=" + filter}, "\fdata");
  EXPECT_EQ(read_file(r.base + ".hdr"), "\f");
  EXPECT_EQ(read_file(r.base + ".tmp"), "DATA");
  EXPECT_EQ(calls(), 2);
}

// Nothing after the header page: the header is still filtered and sent, and
// the job itself is empty.
TEST_F(Filter, SplitModeWithNothingAfterTheHeader) {
  use_printcap("_post:");
  Outcome r = korsend({"filter=" + filter}, "only a header\f");
  std::string tmp = r.base + ".tmp", hdr = r.base + ".hdr";
  EXPECT_EQ(filter_lines(r),
            (std::vector<std::string>{"@ FATAL ERROR -  funny_filter found no data",
                                      "@ Filter: " + filter + "  > " + hdr + " < " + tmp}));
  EXPECT_TRUE(reached_connection(r));
  EXPECT_EQ(read_file(hdr), "ONLY A HEADER\f");
  EXPECT_TRUE(exists(tmp));
  EXPECT_EQ(read_file(tmp), "");
  EXPECT_FALSE(exists(r.base + ".inp"));
  EXPECT_EQ(calls(), 1);
}

TEST_F(Filter, FailuresEndTheRunAndLeaveTheirFiles) {
  struct {
    const char* name;
    bool split;
    const char* data;
    const char* fail_on;  // which filter runs fail
    int status;
    const char* message;
    bool tmp, hdr, inp;
  } cases[] = {
      {"plain filter fails", false, "abc", "1", EXIT_NOT_DELIVERED, "Filter failed", true, false,
       false},
      {"header step fails", true, "h\fd", "1", EXIT_SETUP_FAILED, "Header filter failed", true,
       true, true},
      {"data step fails", true, "h\fd", "2", EXIT_SETUP_FAILED, "Data filter failed", true, false,
       false},
      {"no form feed", true, "no header page", "", EXIT_SETUP_FAILED, "Data filter failed", true,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system(("rm -f " + logs + "/* " + root.path + "/calls/*").c_str());
    printcap = false;
    if (c.split) use_printcap("_post:");
    Outcome r = korsend({"filter=" + filter}, c.data, c.fail_on);
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> lines = filter_lines(r);
    ASSERT_FALSE(lines.empty()) << r.log_text;
    EXPECT_EQ(lines.back(), std::string("@ FATAL ERROR -  ") + c.message);
    EXPECT_FALSE(reached_connection(r));
    EXPECT_EQ(exists(r.base + ".tmp"), c.tmp);
    EXPECT_EQ(exists(r.base + ".hdr"), c.hdr);
    EXPECT_EQ(exists(r.base + ".inp"), c.inp);
  }
}

// A spooler or a shell may start the sender with SIGCHLD ignored: how each
// filter run ended still decides the run.
TEST_F(Filter, ExitStatusesCountWhereChildrenAreIgnored) {
  ignore_children = true;
  struct {
    const char* name;
    bool split;
    const char* fail_on;
    const char* message;  // nullptr: the run goes on to the connection
  } cases[] = {
      {"plain filter succeeds", false, "", nullptr},
      {"plain filter fails", false, "1", "Filter failed"},
      {"both steps succeed", true, "", nullptr},
      {"data step fails", true, "2", "Data filter failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    system(("rm -f " + logs + "/* " + root.path + "/calls/*").c_str());
    printcap = false;
    if (c.split) use_printcap("_post:");
    Outcome r = korsend({"filter=" + filter}, "h\fd", c.fail_on);
    if (c.message == nullptr) {
      EXPECT_TRUE(reached_connection(r)) << r.log_text;
      EXPECT_EQ(read_file(r.base + ".tmp"), c.split ? "D" : "H\fD");
    } else {
      std::vector<std::string> lines = filter_lines(r);
      ASSERT_FALSE(lines.empty()) << r.log_text;
      EXPECT_EQ(lines.back(), std::string("@ FATAL ERROR -  ") + c.message);
      EXPECT_FALSE(reached_connection(r));
    }
  }
}

// Where the forked filter writes the SIGCHLD action it started with: seen
// in the child itself, right after the fork, before /bin/sh (which puts
// the default action back on its own) could hide it.
int child_action_fd = -1;
void tell_child_action() {
  if (child_action_fd < 0) return;
  struct sigaction now;
  sigaction(SIGCHLD, nullptr, &now);
  char c = now.sa_handler == SIG_IGN ? 'I' : 'D';
  ssize_t n = write(child_action_fd, &c, 1);
  (void)n;
}

// The default action is in place before the fork: the filter starts with it
// and its exit status comes back, in a sender started with SIGCHLD ignored.
TEST(FilterRun, TheFilterStartsWithTheDefaultChildAction) {
  static const bool told = pthread_atfork(nullptr, nullptr, tell_child_action) == 0;
  ASSERT_TRUE(told);
  for (const char* command : {"exit 0", "exit 3"}) {
    SCOPED_TRACE(command);
    sender.filter_name.assign(command);
    sender.filter_parms.clear();
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &was);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    child_action_fd = p[1];
    int status = run_filter(-1, out);
    child_action_fd = -1;
    struct sigaction after;
    sigaction(SIGCHLD, &was, &after);
    close(out);
    close(p[1]);
    char c = '?';
    EXPECT_EQ(read(p[0], &c, 1), 1);
    close(p[0]);
    EXPECT_EQ(c, 'D');
    ASSERT_NE(status, -1);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, command[5] - '0');
    EXPECT_EQ(after.sa_handler, SIG_IGN);  // given back as it was found
  }
}

// The temporary file's name, the filter command and its parameters make a
// command line of at most 256 characters.
TEST_F(Filter, CommandLengthLimit) {
  for (int total : {256, 257}) {
    SCOPED_TRACE(total);
    system(("rm -f " + logs + "/* " + root.path + "/calls/*").c_str());
    std::size_t tmp_length = logs.size() + std::string("/KORxxxxxx.tmp").size();
    std::string parm(total - 4 - tmp_length - filter.size() - 1, 'p');
    Outcome r = korsend({"filter=" + filter, "-fp", parm}, "abc");
    if (total == 256) {
      EXPECT_TRUE(reached_connection(r));
      EXPECT_EQ(read_file(r.base + ".tmp"), "ABC");
    } else {
      EXPECT_EQ(r.status, EXIT_SETUP_FAILED);
      EXPECT_EQ(filter_lines(r),
                std::vector<std::string>{"@ FATAL ERROR -  Filter command/parameters too long"});
      EXPECT_FALSE(exists(r.base + ".tmp"));
      EXPECT_EQ(calls(), 0);
    }
  }
}

// The filter writes to an ordinary blocking standard output, whatever flags
// the sender's own checked open of the temporary file used.
TEST_F(Filter, TheFilterWritesToABlockingFile) {
  Outcome r = korsend({"filter=awk '/^flags:/ { print $2 }' /proc/self/fdinfo/1 #"}, "abc");
  EXPECT_TRUE(reached_connection(r));
  std::string flags = read_file(r.base + ".tmp");
  ASSERT_FALSE(flags.empty()) << r.log_text;
  long bits = std::strtol(flags.c_str(), nullptr, 8);
  EXPECT_EQ(bits & O_NONBLOCK, 0) << flags;
  EXPECT_EQ(bits & O_ACCMODE, O_WRONLY) << flags;
}

TEST_F(Filter, FilterThatWritesNothingGivesAnEmptyJob) {
  Outcome r = korsend({"filter=true"}, "abc");
  EXPECT_TRUE(reached_connection(r));
  EXPECT_EQ(read_file(r.base + ".tmp"), "");
}

TEST_F(Filter, FilteredDataThatVanishedEndsTheRun) {
  Outcome r = korsend({"filter=rm -f \"$(readlink /proc/$$/fd/1)\" #"}, "abc");
  EXPECT_EQ(r.status, EXIT_NOT_DELIVERED);
  std::string want = "@ FATAL ERROR -  Can't open temporary file " + r.base + ".tmp for read.";
  EXPECT_NE(std::find(r.log.begin(), r.log.end(), want), r.log.end()) << r.log_text;
  EXPECT_FALSE(reached_connection(r));
}

// Parameters reach the filter as arguments, never as shell text: quoting,
// substitutions and separators arrive exactly as given and run nothing.
TEST_F(Filter, HostileParametersRunNothing) {
  // korsend runs in root, so a command that ran would leave P there.
  std::string mark = root / "P";
  std::vector<std::string> parms = {";touch${IFS}P",
                                    "$(touch${IFS}P)",
                                    "`touch${IFS}P`",
                                    "'",
                                    "\"",
                                    "\\",
                                    "*",
                                    "$HOME",
                                    "|touch${IFS}P",
                                    "&&",
                                    ">P",
                                    "%s",
                                    "\n"};
  std::vector<std::string> args = {"filter=" + filter, "-fp"};
  args.insert(args.end(), parms.begin(), parms.end());
  Outcome r = korsend(args, "abc");
  EXPECT_FALSE(exists(mark));
  std::string want;
  for (const std::string& p : parms) want += p + "\n";
  EXPECT_EQ(call(1), want);
  EXPECT_EQ(read_file(r.base + ".tmp"), "ABC");
}

// The log directory becomes part of every temporary file name; a directory
// name that reads as shell text must not run it.
TEST_F(Filter, HostileLogDirectoryRunsNothing) {
  use_printcap("_post:");
  // korsend runs in root, so a command that ran would leave P or Q there.
  logs = root / "l;touch${IFS}P;$(touch${IFS}Q)`touch${IFS}Q`";
  make_dir(logs);
  Outcome r = korsend({"filter=" + filter}, "head\fbody");
  EXPECT_FALSE(exists(root / "P"));
  EXPECT_FALSE(exists(root / "Q"));
  ASSERT_FALSE(r.base.empty()) << "no log in " << logs;
  EXPECT_EQ(read_file(r.base + ".hdr"), "HEAD\f");
  EXPECT_EQ(read_file(r.base + ".tmp"), "BODY");
}

// A banner or accounting header needs the spool directory: without "sd="
// the printer lookup fails and the job is not started.
TEST_F(Filter, BannerWithoutSpoolDirectoryFailsTheLookup) {
  for (const char* key : {"_ban=enabled:", "_rsa=enabled:sd=:"}) {
    SCOPED_TRACE(key);
    system(("rm -f " + logs + "/*").c_str());
    use_printcap(key);
    Outcome r = korsend({}, "abc");
    EXPECT_EQ(r.status, EXIT_SETUP_FAILED);
    EXPECT_NE(std::find(r.log.begin(), r.log.end(),
                        "@ FATAL ERROR -  no spooling dir in the printcap entry"),
              r.log.end())
        << r.log_text;
    EXPECT_FALSE(reached_connection(r));
  }
}

// Inside the sender: parameters with blanks of their own, as the command
// line gave them, arrive whole.
TEST(FilterArguments, ParametersWithBlanksArriveWhole) {
  TempDir dir;
  reset_sender(dir / "job.log");
  write_file(dir / "job.data", "x");
  std::string record = dir / "args";
  char p1[] = "two words";
  char p2[] = "; touch pwned";
  char* given[] = {p1, p2};
  write_file(dir / "filter.sh", "printf '%s\\n' \"$@\" > '" + record + "'\ncat\n");
  sender.filter_name.assign(("/bin/sh " + dir / "filter.sh").c_str());
  sender.filter_parms.assign(" two words ; touch pwned");
  sender.filter_argv = given;
  sender.filter_argc = 2;
  std::string base = dir / "KORabcdef";
  sender.lfile = base.c_str();
  EXPECT_EXIT(
      {
        freopen((dir / "job.data").c_str(), "r", stdin);
        access_filters();
        exit(getc(sender.fp) == 'x' ? 0 : 9);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(record), "two words\n; touch pwned\n");
  EXPECT_FALSE(exists(dir / "pwned"));
}

// Temporary files are the run's own: never an existing file, never through a
// link, private to the sender's user.
TEST(FilterArguments, TemporaryFilesAreCreatedExclusively) {
  TempDir dir;
  reset_sender(dir / "job.log");
  std::string base = dir / "KORabcdef";
  sender.lfile = base.c_str();
  sender.filter_name.assign("cat");
  write_file(dir / "victim", "keep me");
  ASSERT_EQ(symlink((dir / "victim").c_str(), (base + ".tmp").c_str()), 0);
  EXPECT_EXIT(access_filters(), ::testing::ExitedWithCode(EXIT_NOT_DELIVERED), "");
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_NE(log_text().find("FATAL ERROR -  Filter failed\n"), std::string::npos);

  unlink((base + ".tmp").c_str());
  sender.funny_filter = 1;
  ASSERT_EQ(symlink((dir / "victim").c_str(), (base + ".tmp").c_str()), 0);
  EXPECT_EXIT(access_filters(), ::testing::ExitedWithCode(EXIT_SETUP_FAILED), "");
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_NE(log_text().find("FATAL ERROR -  Could not open header temp file\n"), std::string::npos);

  unlink((base + ".tmp").c_str());
  sender.funny_filter = 0;
  write_file(dir / "job.data", "x");
  EXPECT_EXIT(
      {
        freopen((dir / "job.data").c_str(), "r", stdin);
        access_filters();
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  struct stat st;
  ASSERT_EQ(stat((base + ".tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
