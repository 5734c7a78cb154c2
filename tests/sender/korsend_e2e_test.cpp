// The real korsend, run as the spooler runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "run_korsend.h"

namespace {

const char* const entry =
    "# printers of the third floor\n"
    "lp1|laser:\\\n"
    "\t:lp=lp1:_n=127.0.1.1:_s=LASER:_pp=2:\\\n"
    "\t:_q=disable:_retry=4:\n";

// Both halves of the log come from a real run: -ld and -tc ask for the disposal and verification
// lines, while _q, _retry, _n, _pp and _s in the entry give the queuing, retry, server, Phy_port
// and service lines. The entry has no port, hence "Port: 0" and exit status 1.
TEST(KorsendRun, StartSettingsAndConnectionLines) {
  KorRoot root;
  root.printcap(entry);
  KorsendRun r = run_korsend(root, {"lp1", "job7", "-ld", "-tc"});
  EXPECT_EQ(r.status, 1);  // no server port: nothing can be delivered
  // The start line carries the date and time of the run, so only its shape can be checked, by a
  // pattern; the lines after it are fixed and are compared as plain text.
  std::regex first("In " KORSEND_PATH
                   " \\(REV=QENSEND_REVISION: SYSV TLI  LING=0\\) [A-Z][a-z]{2} [ 0-9]\\d "
                   "\\d\\d:\\d\\d:\\d\\d \\d{4}\n");
  // Without a line feed in the log, find gives npos and the + 1 wraps to 0, so head is empty and
  // the match fails instead of passing on half a line.
  std::string head = r.log.substr(0, r.log.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(head, first)) << head;
  std::string want =
      "TCP/IP INTERFACE=TLI\n"
      "00:00:00 Printer Name is lp=lp1\n"
      "         Printcap file: " +
      root.path +
      "/etc/printcap\n"
      "         Printcap position 0\n"  // comment lines never move the entry start
      "         Queuing disabled. Connect delay 0.\n"
      "         Log disposal disabled\n"
      "         Data output in text mode\n"
      "         Verification of completed transfer requested\n"
      "         Max Retries: 4.\n"
      "         Connecting to Server: 127.0.1.1, Port: 0, Phy_port: 2\n"
      "         Service name: LASER\n";
  // Only as many bytes as want holds are compared, so what the run logs after the service name,
  // such as the failing connection, is left open.
  EXPECT_EQ(after_first_line(r.log).substr(0, want.size()), want);
}

// The retry default depends on queuing: 9 as it stands, 39 once -q is given. An explicit retry=
// beats both, so retry=0 with -q stays 0, and a negative number prints as Unlimited. The last case
// shows the order of precedence: text=enabled on the command line wins over _text=disable in the
// printcap.
TEST(KorsendRun, SettingsLinesFollowOptionsAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    const char* printcap;
    const char* lines;  // the settings lines before "Connecting to Server"
  } cases[] = {
      {{"lp1", "j"},
       "lp1:\\\n\t:lp=lp1:_n=127.0.1.1:\n",
       "         Data output in text mode\n         Max Retries: 9.\n"},
      {{"lp1", "j", "retry=-1", "-text"},
       "lp1:\\\n\t:lp=lp1:_n=127.0.1.1:\n",
       "         Data output in binary mode\n         Max Retries: Unlimited\n"},
      {{"lp1", "j", "retry=0", "-q", "cd=3"},
       "lp1:\\\n\t:lp=lp1:_n=127.0.1.1:\n",
       "         Queuing disabled. Connect delay 3.\n         Data output in text mode\n"
       "         Max Retries: 0.\n"},
      {{"lp1", "j", "-q"},
       "lp1:\\\n\t:lp=lp1:_n=127.0.1.1:_text=disable:_cd=5:\n",
       "         Queuing disabled. Connect delay 5.\n         Data output in binary mode\n"
       "         Max Retries: 39.\n"},
      {{"lp1", "j", "-q", "text=enabled"},
       "lp1:\\\n\t:lp=lp1:_n=127.0.1.1:_text=disable:\n",
       "         Queuing disabled. Connect delay 0.\n         Data output in text mode\n"
       "         Max Retries: 39.\n"},
  };
  for (const Case& c : cases) {
    KorRoot root;
    root.printcap(c.printcap);
    // Only the lines before the connection matter here.
    KorsendRun r = run_korsend(root, c.args, "/dev/null", 20, KORSEND_PATH, "Port: 0\n");
    // Cuts out the settings block: from the line after "Printcap position" up to "Connecting to
    // Server". The lines before it hold the path of the temporary root, which differs from run to
    // run.
    auto start = r.log.find("Printcap position");
    start = r.log.find('\n', start) + 1;
    auto end = r.log.find("         Connecting to Server");
    // An ASSERT, because without the connection line there is no end to cut at; it leaves the
    // whole test, so later cases do not run.
    ASSERT_NE(end, std::string::npos) << r.log;
    EXPECT_EQ(r.log.substr(start, end - start), c.lines) << c.args.size() << "\n" << r.log;
  }
}

// With -pc the first argument is itself the address to connect to, and what the printcap would
// have supplied comes from phyport= and service=. The missing printcap is therefore no error here,
// unlike in the set-up failures below.
TEST(KorsendRun, PrintcapSearchOffTakesTheAddressFromTheName) {
  KorRoot root;  // no printcap at all
  KorsendRun r = run_korsend(root, {"127.0.1.9", "j", "-pc", "-q", "phyport=3", "service=S"});
  EXPECT_NE(r.log.find("         Printcap search disabled\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("         Connecting to Server: 127.0.1.9, Port: 0, Phy_port: 3\n"
                       "         Service name: S\n"),
            std::string::npos)
      << r.log;
}

// The count in the parameter message includes the program name: {"lp1"} makes 2 and an empty list
// makes 1. The two resolve cases need a machine whose resolver knows neither "lp1" nor "printer",
// or the run would get past set-up.
TEST(KorsendRun, SetUpFailuresExitTwoAndKeepTheLog) {
  struct Case {
    std::vector<std::string> args;
    const char* printcap;
    std::string last_line;
  } cases[] = {
      {{"lp1"}, "", "Not enough parameters specified (2 vs. 3\n"},
      {{}, "", "Not enough parameters specified (1 vs. 3\n"},
      {{"lp9", "j"},
       "lp1:\\\n\t:lp=lp1:_n=1.2.3.4:\n",
       "00:00:00 FATAL ERROR -  No printcap entry for device\n"},
      {{"lp9", "j"}, "", "00:00:00 FATAL ERROR -  No printcap entry for device\n"},
      {{"lp1", "j"},
       "lp1:\\\n\t:lp=lp1:_p=9100:\n",
       "00:00:00 FATAL ERROR -  could not resolve printer name and no IP in printcap\n"},
      {{"printer", "j", "-pc"}, "", "00:00:00 FATAL ERROR -  could not resolve host name\n"},
      {{"lp1", "j", "pcf=" + std::string(80, 'x')},
       "lp1:\\\n\t:lp=lp1:_n=1.2.3.4:\n",
       "00:00:00 FATAL ERROR -  value too long for pcf=\n"},
      {{std::string(300, 'p'), "j"},
       "lp1:\\\n\t:lp=lp1:_n=1.2.3.4:\n",
       "00:00:00 FATAL ERROR -  value too long for printer name\n"},
  };
  for (const Case& c : cases) {
    KorRoot root;
    // An empty text means no printcap file is written at all, not an empty one; lp9 must end with
    // the same message whether the file is missing or merely lacks the entry.
    if (*c.printcap) root.printcap(c.printcap);
    KorsendRun r = run_korsend(root, c.args, "/dev/null", 5);
    EXPECT_EQ(r.status, 2) << c.last_line;
    // Guards the subtraction below: with a log shorter than the message it would wrap to a huge
    // position and substr would throw.
    ASSERT_GE(r.log.size(), c.last_line.size()) << r.log;
    EXPECT_EQ(r.log.substr(r.log.size() - c.last_line.size()), c.last_line) << r.log;
  }
}

// A printcap that is no regular file cannot be read again at the entry: a
// FIFO, whether a writer holds it open or none does, is taken as a printcap
// that cannot be read, at once.
TEST(KorsendRun, APrintcapThatIsNoRegularFileIsOneThatCannotBeRead) {
  // The run without a printcap is the yardstick: both FIFO cases must give the same status and the
  // same log after the first line, which is left out because it holds the start time.
  KorRoot none;
  KorsendRun missing = run_korsend(none, {"lp1", "j"}, "/dev/null", 5);
  ASSERT_EQ(missing.status, 2);
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "a writer holds it open" : "no writer");
    KorRoot root;
    std::string path = root.path + "/etc/printcap";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    int fd = -1;
    if (writer) {
      // O_CLOEXEC keeps korsend from inheriting this descriptor and so becoming a writer of the
      // FIFO itself.
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC);  // waits for no reader
      ASSERT_GE(fd, 0);
      const std::string text = "lp1:\\\n\t:lp=lp1:_n=1.2.3.4:\n";
      // The waiting text is a valid entry for lp1, so a korsend that read the FIFO would find its
      // printer and the log would differ from that of the missing printcap.
      ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    KorsendRun r = run_korsend(root, {"lp1", "j"}, "/dev/null", 5);
    // Closed only after the run: with the last descriptor gone the FIFO loses its bytes and its
    // writer, and this case would turn into the other one.
    if (fd >= 0) close(fd);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(after_first_line(r.log), after_first_line(missing.log));
  }
}

TEST(KorsendRun, LogIsPrivateAndNamedUnderTheLogDirectory) {
  KorRoot root;
  root.printcap(entry);
  std::string dir = root.path + "/spool";
  mkdir(dir.c_str(), 0777);
  KorsendRun r = run_korsend(root, {"lp1", "j", "log=" + dir});
  auto names = files_in(dir);
  ASSERT_EQ(names.size(), 1u);  // the log only; the reserved base name is gone
  EXPECT_TRUE(std::regex_match(names[0], std::regex("KOR[A-Za-z0-9]{6}\\.log"))) << names[0];
  struct stat st;
  ASSERT_EQ(stat((dir + "/" + names[0]).c_str(), &st), 0);
  // The directory was made with mode 0777, so the 0600 has to come from the way the log itself is
  // created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs started together each reserve a base name of their own: every run
// keeps its own log (a run for an unknown printer keeps it), none emptied
// or shared by another.
TEST(KorsendRun, RunsAtOnceEachHaveALogOfTheirOwn) {
  KorRoot root;
  root.printcap(entry);
  constexpr int runs = 12;
  kor_test::Process procs[runs];
  // All runs are started before the first wait, so that they overlap while they choose their
  // names; waiting inside this loop would run them one after another and test nothing.
  for (int i = 0; i < runs; ++i) {
    kor_test::Launch l;
    l.program = KORSEND_PATH;
    l.args = {"nosuch" + std::to_string(i), "j"};
    l.root = root.path;
    ASSERT_TRUE(procs[i].start(l));
  }
  for (auto& p : procs) EXPECT_EQ(p.wait(20), 2);
  auto names = files_in(root.path + "/tmp");
  ASSERT_EQ(names.size(), static_cast<size_t>(runs));
  // Counts the logs that name each run. A 0 means its log was lost or emptied, a 2 that its lines
  // turned up in two files. The line feed in the search text keeps nosuch1 from matching the log
  // of nosuch10.
  std::vector<int> seen(runs, 0);
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, std::regex("KOR[A-Za-z0-9]{6}\\.log"))) << n;
    std::string log = read_text(root.path + "/tmp/" + n);
    for (int i = 0; i < runs; ++i)
      if (log.find("Printer Name is lp=nosuch" + std::to_string(i) + "\n") != std::string::npos)
        ++seen[i];
  }
  for (int i = 0; i < runs; ++i) EXPECT_EQ(seen[i], 1) << "run " << i;
}

TEST(KorsendRun, LogNameFromCommandLine) {
  KorRoot root;
  root.printcap(entry);
  std::string path = root.path + "/job.log";
  run_korsend(root, {"lp1", "j", "lognm=" + path});
  std::string log = read_text(path);
  EXPECT_NE(log.find("Printer Name is lp=lp1\n"), std::string::npos) << log;
}

// No -ld is given, yet the log must say that disposal is disabled: falling back switches it off.
// The failed open is reported ahead of the usual start line, and rfind with position 0 matches
// only at the very beginning of the log.
TEST(KorsendRun, UnwritableLogDirectoryFallsBackAndKeepsTheLog) {
  KorRoot root;
  root.printcap(entry);
  KorsendRun r = run_korsend(root, {"lp1", "j", "log=/nonexistent/dir"});
  EXPECT_EQ(r.log_path, root.path + "/tmp/KORlog");
  EXPECT_EQ(r.log.rfind("could not open file /nonexistent/dir/KORXXXXXX.log\nIn ", 0), 0u) << r.log;
  EXPECT_NE(r.log.find("         Log disposal disabled\n"), std::string::npos);
}

// The fallback name is fixed, without the random part of the KORXXXXXX names, so something may
// already stand there. The file behind the link must be neither emptied nor added to.
TEST(KorsendRun, FallbackLogIsNeverOpenedThroughASymbolicLink) {
  KorRoot root;
  root.printcap(entry);
  std::string victim = root.path + "/victim";
  write_text(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), (root.path + "/tmp/KORlog").c_str()), 0);
  run_korsend(root, {"lp1", "j", "log=/nonexistent/dir"});
  EXPECT_EQ(read_text(victim), "precious\n");
}

// Log names someone planted: the file behind each keeps every byte, the
// refusal is said on standard error and in the log the run falls back to.
TEST(KorsendRun, PlantedLogNamesAreRefused) {
  using kor_test::Plant;
  struct Case {
    const char* name;
    bool fallback;  // planted at the fallback log (the log directory is unusable)
    Plant plant;
    const char* refused;
  } cases[] = {
      {"lognm= names a link", false, Plant::symbolic_link, "a symbolic link"},
      {"lognm= names a second name", false, Plant::second_name, "a file with more than one name"},
      {"lognm= names another user's file", false, Plant::foreign_file, "a file of another user"},
      {"the fallback is a link", true, Plant::symbolic_link, "a symbolic link"},
      {"the fallback is another user's file", true, Plant::foreign_file, "a file of another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorRoot root;
    root.printcap(entry);
    std::string victim = root.path + "/victim";
    std::string planted = c.fallback ? root.path + "/tmp/KORlog" : root.path + "/job.log";
    write_text(victim, "precious\n");
    // A plant that cannot be made skips the case, but only the foreign file may fail this way; a
    // link or second name that fails counts as a test failure.
    if (!kor_test::plant(planted, victim, c.plant)) {
      EXPECT_EQ(c.plant, Plant::foreign_file);  // only root can give a file away
      continue;
    }
    // An unusable log= directory drives the run to the planted KORlog, while lognm= points
    // straight at the planted name and leaves KORlog free as the fallback.
    KorsendRun r =
        run_korsend(root, {"lp1", "j", c.fallback ? "log=/nonexistent/dir" : "lognm=" + planted});
    EXPECT_EQ(read_text(victim), "precious\n");
    // Reading through a symbolic link would only show the victim again, which is checked above.
    if (c.plant != Plant::symbolic_link) {
      EXPECT_EQ(read_text(planted), "precious\n");
    }
    EXPECT_NE(r.err.find("korsend: refused log " + planted + ": " + c.refused + "\n"),
              std::string::npos)
        << r.err;
    if (c.fallback) {
      // No log left to write: the run's lines go to standard error.
      EXPECT_NE(r.err.find("could not open file /nonexistent/dir/KORXXXXXX.log\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.log_path, root.path + "/tmp/KORlog");
      // Messages from before the fallback log was open must still reach it, in order: the failed
      // open, the refusal with its reason, then the normal start line.
      EXPECT_EQ(r.log.rfind("could not open file " + planted + "\nrefused log " + planted + ": " +
                                c.refused + "\nIn ",
                            0),
                0u)
          << r.log;
    }
  }
}

}  // namespace
