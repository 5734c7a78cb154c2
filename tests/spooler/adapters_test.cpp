// The adapters' own parts: the backend's messages and exit statuses, the
// lock and control files it writes, and running a sender while following
// its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "spooler/cups/job_options.h"
#include "spooler/cups/messages.h"
#include "spooler/cups/spool_job.h"
#include "spooler/retry_schedule.h"
#include "spooler/sender_run.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kor_test {
namespace {

std::string messages_for(const std::vector<std::string>& log) {
  LogReading reading;
  std::string all;
  for (const std::string& line : log) {
    FixedText<1024> out;
    backend_messages(line.c_str(), reading, out);
    // The DEBUG: copy of every line is always there; the rest is what counts.
    std::string text = out.c_str();
    EXPECT_EQ(text.rfind("DEBUG: " + line + "\n", 0), 0u) << text;
    all += text.substr(("DEBUG: " + line + "\n").size());
  }
  return all;
}

TEST(BackendMessages, LogLinesBecomeWhatTheSchedulerShows) {
  struct Case {
    std::vector<std::string> log;
    std::string messages;
  };
  const Case cases[] = {
      {{"         Connecting to Server: 10.1.2.3, Port: 9100"},
       "STATE: +connecting-to-device\nINFO: Connecting to the print server 10.1.2.3, Port: 9100\n"},
      // Queued: nothing connects until the call-back, which ends the wait.
      {{"00:00:00 Job request id = 17", "00:00:00 Job queued successfully",
        "00:00:09 Connection Established"},
       "INFO: Queueing the job at the print server\nSTATE: -connecting-to-device\n"
       "STATE: +kor-queued-report\nINFO: Queued at the print server\n"
       "STATE: -connecting-to-device\nSTATE: -kor-queued-report\nINFO: Connected to the print "
       "server\n"},
      // No answer, then one: the wait between is not a silent one.
      {{"00:00:00 Job request id = 17", "00:00:05 timed out, no response",
        "00:00:06 Job queued successfully"},
       "INFO: Queueing the job at the print server\nINFO: No answer from the print server yet; "
       "asking again\n"
       "STATE: -connecting-to-device\nSTATE: +kor-queued-report\nINFO: Queued at the print "
       "server\n"},
      {{"00:01:00 ========== Server Status Report ===========",
        "Host Name    : vm                   Rpt Interval : 1",
        "Rpt Type     : 10                   Rej Reason   : 0",
        "# of Entries : 4                    Serv Queue # : 1",
        "Port Position: 3                    Gen. Position: 5",
        "         *********** End of Status Report **********"},
       "INFO: Queued at the print server, position 3\n"},
      {{"00:00:02 Connection Established", "00:00:02 Sending Data...",
        "00:00:02 Transfer complete (12 bytes in 0 seconds)", "00:00:02 Remote print complete"},
       "STATE: -connecting-to-device\nINFO: Connected to the print server\nINFO: Sending Data...\n"
       "INFO: Transfer complete (12 bytes in 0 seconds)\nINFO: Remote print complete\n"},
      {{"00:00:09 FATAL ERROR -  can't connect to the printer. retries exhausted"},
       "ERROR: can't connect to the printer. retries exhausted\n"},
      // A reason the server may drop next time, then one it never drops.
      {{"00:00:00 Rpt Type: 80, Reject Reason: 5", "00:00:00 server queue full"},
       "INFO: The print server refused the job for now: server queue full\n"},
      {{"00:00:00 Rpt Type: 80, Reject Reason: 13",
        "00:00:00 FATAL ERROR -  illegal request parameters",
        "00:00:00 FATAL ERROR -  unable to queue job"},
       "ERROR: illegal request parameters\nERROR: The print server rejected the job: illegal "
       "request parameters\n"},
      // Settings and unstamped lines stay DEBUG only; 125 hours still read as a stamp.
      {{"         Data output in text mode",
        "In /usr/kor/bin/korsend (REV=4.3: SYSV TLI  LING=0) Dec  1 10:00:00 2026",
        "125:00:00 Remote print complete"},
       "INFO: Remote print complete\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(messages_for(c.log), c.messages) << c.log.front();
}

TEST(BackendMessages, ErrorsNameThePrinterAndTheFileAtFault) {
  struct Case {
    int printcap_errno;
    std::vector<std::string> log;
    std::string messages;
  };
  const Case cases[] = {
      {0,
       {"00:00:00 FATAL ERROR -  No printcap entry for device"},
       "ERROR: No printcap entry for device laser in /etc/printcap\n"},
      {EACCES,
       {"00:00:00 FATAL ERROR -  No printcap entry for device"},
       "ERROR: No printcap entry for device laser in /etc/printcap: Permission denied\n"},
      {0,
       {"00:00:03 FATAL ERROR -  can't connect to the printer. retries exhausted"},
       "ERROR: laser: can't connect to the printer. retries exhausted\n"},
      // The reason a write failed comes under the fatal line.
      {0,
       {"00:00:04 FATAL ERROR -  connection failed before the print server took every byte",
        "         write to the print server failed: Connection reset by peer"},
       "ERROR: laser: connection failed before the print server took every byte\n"
       "ERROR: laser: write to the print server failed: Connection reset by peer\n"},
      // A cancel's echo, and what fails after it, are no errors.
      {0, {"00:00:03 FATAL ERROR -  Received SIGTERM signal."}, "INFO: Received SIGTERM signal.\n"},
  };
  for (const Case& c : cases) {
    LogReading reading;
    reading.printer_name = "laser";
    reading.printcap = "/etc/printcap";
    reading.printcap_errno = c.printcap_errno;
    std::string all;
    for (const std::string& line : c.log) {
      FixedText<1024> out;
      backend_messages(line.c_str(), reading, out);
      std::string text = out.c_str();
      all += text.substr(text.find('\n') + 1);
    }
    EXPECT_EQ(all, c.messages) << c.log.front();
    if (c.log.size() == 2) {
      EXPECT_STREQ(reading.last_fault.c_str(),
                   "connection failed before the print server took every byte: write to the print "
                   "server failed: Connection reset by peer");
    }
  }
  LogReading cancelled;
  cancelled.terminating = true;
  FixedText<1024> out;
  backend_messages("00:00:03 FATAL ERROR -  error reading the job", cancelled, out);
  EXPECT_NE(std::string(out.c_str()).find("\nINFO: error reading the job\n"), std::string::npos);
  EXPECT_TRUE(cancelled.last_error.empty());
}

TEST(RetrySchedule, PausesUntilTheTriesAreUsedUp) {
  struct Case {
    RetrySchedule schedule;
    int failed;
    int pause;
  };
  const Case cases[] = {
      {{}, 1, 30},
      {{}, 5, 30},
      {{}, 6, -1},              // the default: five tries more, 30 s apart
      {{0, 10, false}, 1, -1},  // no retry at all
      {{2, 0, false}, 2, 0},
      {{2, 0, false}, 3, -1},
      {{retries_forever, 7, false}, 1, 7},
      {{retries_forever, 7, false}, 99999, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(retry_pause(c.schedule, c.failed), c.pause) << c.schedule.retries << " " << c.failed;
}

TEST(RetrySchedule, SettingsComeFromTheirTexts) {
  struct Case {
    const char* name;
    const char* value;
    int result;
    int retries, interval;
    bool now;
  };
  const Case cases[] = {
      {"retries", "3", 1, 3, 30, false},
      {"retries", "forever", 1, retries_forever, 30, false},
      {"retries", "0", 1, 0, 30, false},
      {"retries", "-1", -1, 5, 30, false},
      {"retries", "100001", -1, 5, 30, false},
      {"retries", "", -1, 5, 30, false},
      {"interval", "86400", 1, 5, 86400, false},
      {"interval", "86401", -1, 5, 30, false},
      {"interval", "5s", -1, 5, 30, false},
      {"then", "now", 1, 5, 30, true},
      {"then", "later", 1, 5, 30, false},
      {"then", "soon", -1, 5, 30, false},
      {"sender", "korsend", 0, 5, 30, false},
  };
  for (const Case& c : cases) {
    RetrySchedule s;
    EXPECT_EQ(retry_setting(c.name, c.value, s), c.result) << c.name << "=" << c.value;
    EXPECT_EQ(s.retries, c.retries) << c.name << "=" << c.value;
    EXPECT_EQ(s.interval, c.interval) << c.name << "=" << c.value;
    EXPECT_EQ(s.retry_now, c.now) << c.name << "=" << c.value;
  }
}

unsigned slept = 0;
unsigned fake_sleep(unsigned secs) {
  slept += secs;
  return 0;
}

TEST(RetrySchedule, ThePauseGoesByTheReplaceableClock) {
  Clock was = kor_clock;
  kor_clock.sleep = fake_sleep;
  slept = 0;
  EXPECT_TRUE(pause_unless_terminated(45));
  EXPECT_EQ(slept, 45u);
  EXPECT_TRUE(pause_unless_terminated(0));
  EXPECT_EQ(slept, 45u);
  kor_clock = was;
}

TEST(BackendMessages, ALongLineIsCutAtACharacterNotDropped) {
  // A log line longer than one message: its DEBUG copy is still there, cut
  // short of the message's room and never inside a character.
  // A message holds 511 bytes: "DEBUG: ", 503 of the line, the line end;
  // the 503rd is the first of a two-byte character here.
  std::string start = "         Filter: " + std::string(485, 'a');
  std::string line = start + "\xc3\xa9" + std::string(100, 'b');
  LogReading reading;
  FixedText<1024> out;
  backend_messages(line.c_str(), reading, out);
  std::string text = out.c_str();
  EXPECT_EQ(text, "DEBUG: " + start + "\n");

  // A long reason for a refusal still shows its start, not an empty message.
  LogReading r;
  backend_messages("00:00:00 Rpt Type: 80, Reject Reason: 5", r, out);
  std::string reason = "00:00:00 " + std::string(700, 'r');
  backend_messages(reason.c_str(), r, out);
  text = out.c_str();
  EXPECT_NE(text.find("\nINFO: The print server refused the job for now: rrrr"), std::string::npos)
      << text;
}

TEST(BackendMessages, ExitStatusesMapToTheBackendsOwn) {
  LogReading plain, rejected;
  rejected.rejected_for_good = true;
  struct Case {
    int sender;
    bool terminated;
    const LogReading& reading;
    int backend;
  };
  const Case cases[] = {
      {0, false, plain, BACKEND_OK},
      {1, false, plain, BACKEND_RETRY},
      {1, false, rejected, BACKEND_CANCEL},
      {2, false, plain, BACKEND_STOP},
      {2, true, plain, BACKEND_OK},
      {0, true, plain, BACKEND_OK},
      {1, true, plain, BACKEND_OK},
      {RUN_NOT_STARTED, false, plain, BACKEND_STOP},
      {RUN_KILLED, false, plain, BACKEND_FAILED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(backend_exit(c.sender, c.terminated, c.reading), c.backend) << c.sender;
}

TEST(JobOptions, ValuesAreFoundUnquotedAndOnlyAsWholeNames) {
  struct Case {
    const char* options;
    const char* name;
    int result;
    const char* value;
  };
  const Case cases[] = {
      {"finishings=3 sender=korsend-sock number-up=1", "sender", 1, "korsend-sock"},
      {"job-originating-host-name=ws7", "job-originating-host-name", 1, "ws7"},
      {"xsender=a sender-default=b", "sender", 0, ""},
      // A value that looks like another option stays inside its quotes.
      {"title='a sender=/bin/sh' sender=korsend", "sender", 1, "korsend"},
      {"title=\"x\\\" sender=y\"", "sender", 0, ""},
      {"note=a\\ b sender=q\\'s", "sender", 1, "q's"},
      {"raw sender= fit-to-page", "sender", 1, ""},
      {"", "sender", 0, ""},
  };
  for (const Case& c : cases) {
    FixedText<256> out;
    EXPECT_EQ(option_value(c.options, c.name, out), c.result) << c.options;
    EXPECT_STREQ(out.c_str(), c.value) << c.options;
  }
  FixedText<256> out;
  EXPECT_EQ(option_value("sender=korsend-sock&x=1", "sender", out, '&'), 1);
  EXPECT_STREQ(out.c_str(), "korsend-sock");
  EXPECT_EQ(option_value(("sender=" + std::string(300, 'k')).c_str(), "sender", out), -1);
  EXPECT_STREQ(out.c_str(), "");
}

TEST(SpoolJob, WritesTheLockAndAControlFileOfLprsShapeAndRemovesThem) {
  TempDir dir("kor-spooljob");
  SpoolJob job;
  FixedText<160> why;
  ControlFields fields{"print.example", "alice", "report\nQinjected", "report.txt", 1007};
  ASSERT_EQ(spool_job_begin(dir.path.c_str(), fields, job, why), 0) << why.c_str();
  EXPECT_EQ(read_file(dir / "lock"), std::to_string(getpid()) + "\ncfA007print.example\n");
  EXPECT_EQ(read_file(dir / "cfA007print.example"),
            "Hprint.example\nPalice\nJreport Qinjected\nCprint.example\nfdfA007print.example\n"
            "UdfA007print.example\nNreport.txt\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "cfA007print.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  spool_job_end(job);
  EXPECT_TRUE(files_in(dir.path).empty());
}

TEST(SpoolJob, NeverWritesThroughPlantedLinks) {
  TempDir dir("kor-spooljob");
  write_file(dir / "target", "precious\n");
  ControlFields fields{"h", "u", "t", "n", 3};

  // A link where the lock file belongs: refused, the target untouched.
  symlink((dir / "target").c_str(), (dir / "lock").c_str());
  SpoolJob job;
  FixedText<160> why;
  EXPECT_EQ(spool_job_begin(dir.path.c_str(), fields, job, why), -1);
  EXPECT_EQ(read_file(dir / "target"), "precious\n");
  unlink((dir / "lock").c_str());

  // A second name of another file as the lock: refused too.
  link((dir / "target").c_str(), (dir / "lock").c_str());
  EXPECT_EQ(spool_job_begin(dir.path.c_str(), fields, job, why), -1);
  EXPECT_EQ(read_file(dir / "target"), "precious\n");
  unlink((dir / "lock").c_str());

  // A link in the control file's place is taken away, not written through.
  symlink((dir / "target").c_str(), (dir / "cfA003h").c_str());
  ASSERT_EQ(spool_job_begin(dir.path.c_str(), fields, job, why), 0) << why.c_str();
  EXPECT_EQ(read_file(dir / "target"), "precious\n");
  EXPECT_EQ(read_file(dir / "cfA003h"), "Hh\nPu\nJt\nCh\nfdfA003h\nUdfA003h\nNn\n");
  spool_job_end(job);
  EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"target"});
}

TEST(SpoolJob, FieldValuesAreCutAtACharacterAndKeepToOneLine) {
  FixedText<256> out;
  control_value("a\tb\rc", 99, out);
  EXPECT_STREQ(out.c_str(), "a b c");
  control_value("ab\xc3\xa9", 3, out);  // "é" would be cut in two
  EXPECT_STREQ(out.c_str(), "ab");
  control_value(std::string(300, 'x').c_str(), 131, out);
  EXPECT_EQ(out.size(), 131u);
}

TEST(SenderRun, OnlyKnownBuildsAreRun) {
  FixedText<256> path;
  setenv("KOR_ROOT", "/srv/root", 1);
  EXPECT_EQ(sender_program("korsend-sock", path), 0);
  EXPECT_STREQ(path.c_str(), "/srv/root/usr/kor/bin/korsend-sock");
  for (const char* odd : {"/bin/sh", "../bin/korsend", "korsend ", ""})
    EXPECT_EQ(sender_program(odd, path), -1) << odd;
  unsetenv("KOR_ROOT");
}

struct Seen {
  std::vector<std::string> lines;
};

void collect(const char* line, void* context) {
  static_cast<Seen*>(context)->lines.push_back(line);
}

// A stand-in sender: writes the log it is told to and ends as asked.
std::string stand_in(const TempDir& dir, const std::string& body) {
  std::string path = dir / "sender";
  write_file(path, "#!/bin/sh\nlog=${3#lognm=}\n" + body, 0755);
  return path;
}

TEST(SenderRun, LogLinesArriveInOrderAndTheStatusComesBack) {
  TempDir dir("kor-senderrun");
  std::string program =
      stand_in(dir,
               "echo \"$1 $2\" >> \"$log\"\n"
               "printf '00:00:00 Job queued successfully\\n00:00:01 partial' >> \"$log\"\n"
               "sleep 0.2\n"
               "printf ' line\\nno line end' >> \"$log\"\n"
               "cat > \"$(dirname \"$log\")/data\"\n"
               "exit 2\n");
  std::string input = dir / "input";
  write_file(input, "the job\n");
  Seen seen;
  SenderRun run;
  run.program = program.c_str();
  run.printer = "p1";
  run.job_id = "42";
  run.input_fd = open(input.c_str(), O_RDONLY);
  run.work_base = dir.path.c_str();
  run.on_line = collect;
  run.context = &seen;
  EXPECT_EQ(run_sender(run), 2);
  close(run.input_fd);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"p1 42", "00:00:00 Job queued successfully",
                                                  "00:00:01 partial line", "no line end"}));
  // The private folder went with the run, whatever the sender left in it.
  std::vector<std::string> left = files_in(dir.path);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"input", "sender"}));
}

TEST(SenderRun, ProgramsThatCannotRunOrThatCrashAreTold) {
  TempDir dir("kor-senderrun");
  SenderRun run;
  run.work_base = dir.path.c_str();
  std::string missing = dir / "missing";
  run.program = missing.c_str();
  run.printer = "p";
  run.job_id = "1";
  EXPECT_EQ(run_sender(run), RUN_NOT_STARTED);
  std::string crash = stand_in(dir, "kill -SEGV $$\n");
  run.program = crash.c_str();
  EXPECT_EQ(run_sender(run), RUN_KILLED);
  EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"sender"});
}

// An adapter started with SIGCHLD ignored, as a spooler may start it, still
// gets the sender's exit status.
TEST(SenderRun, TheStatusComesBackWhereChildrenAreIgnored) {
  TempDir dir("kor-senderrun");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction was {};
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &was), 0);
  std::string program = stand_in(dir, "exit 2\n");
  SenderRun run{
      .program = program.c_str(), .printer = "p", .job_id = "1", .work_base = dir.path.c_str()};
  EXPECT_EQ(run_sender(run), 2);
  struct sigaction after {};
  sigaction(SIGCHLD, &was, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // given back as it was found
}

TEST(SenderRun, TheSenderGetsNoDescriptorOfTheAdapterBeyondTheStandardThree) {
  // A descriptor the adapter holds open across exec, as CUPS's back channel
  // (3) and side channel (4) are, or any other: the sender (and any filter
  // it starts) must not have it.
  TempDir dir("kor-senderrun");
  for (int fd : {3, 4, 57}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    int was = fcntl(fd, F_DUPFD_CLOEXEC, 100);  // the test's own, kept aside
    int held = open("/dev/null", O_RDONLY);
    ASSERT_GE(held, 0);
    if (held != fd) {
      ASSERT_EQ(dup2(held, fd), fd);
      close(held);
    }
    std::string n = std::to_string(fd);
    std::string program = stand_in(
        dir, "[ -e /proc/$$/fd/" + n + " ] && exit 3\n[ -e /proc/$$/fd/0 ] || exit 4\nexit 0\n");
    SenderRun run;
    run.program = program.c_str();
    run.printer = "p";
    run.job_id = "1";
    run.work_base = dir.path.c_str();
    EXPECT_EQ(run_sender(run), 0);
    // The adapter keeps its own.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    if (was >= 0) {
      dup2(was, fd);
      close(was);
    }
  }
}

// The adapters run by hand, with a stand-in for the sender installed under a
// KOR_ROOT: what each passes to the sender, what it tells its spooler, and
// the exit status it makes of the sender's.
// How a run by hand ended: its status and what it wrote to standard error.
struct Ran {
  int status = -1;
  std::string output;
};

class AdapterRun : public ::testing::Test {
 protected:
  void root_printcap(const std::string& text) {
    make_dir(root / "etc", 0755);
    write_file(root / "etc/printcap", text);
  }
  void SetUp() override {
    make_dir(root / "usr", 0755);
    make_dir(root / "usr/kor", 0755);
    make_dir(root / "usr/kor/bin", 0755);
    make_dir(root / "spool", 0755);
    make_dir(root / "tmp", 0755);
  }
  // The stand-in: records its arguments, its standard input and the spool
  // directory's lock and control files, writes log lines, ends with status.
  void install_sender(const std::string& build, int status) {
    write_file(root / ("usr/kor/bin/" + build),
               "#!/bin/sh\nlog=${3#lognm=}\nrun=" + root.path +
                   "/runs\n"
                   "echo \"$0 $1 $2\" >> $run\ncat >> $run\n"
                   "cat " +
                   root.path + "/spool/lock " + root.path +
                   "/spool/cf* >> $run 2>/dev/null\n"
                   "echo '00:00:00 Job queued successfully' >> \"$log\"\n"
                   "echo '00:00:01 FATAL ERROR -  no luck' >> \"$log\"\n"
                   "exit " +
                   std::to_string(status) + "\n",
               0755);
  }
  Ran run_shell(const std::string& command, const std::string& cwd_output = "") {
    Launch l;
    l.program = "/bin/sh";
    l.args = {"-c", command};
    l.root = root.path;
    l.env = {{"TMPDIR", root / "tmp"}};
    l.output = cwd_output.empty() ? scratch / "out" : cwd_output;
    l.error = scratch / "err";
    Ran r;
    r.status = run(l, 30).status;
    r.output = read_file(scratch / "err");
    return r;
  }
  TempDir root{"kor-adapter"}, scratch{"kor-adapter-out"};
};

TEST_F(AdapterRun, BackendSendsEachCopyOfAFileThroughTheChosenBuild) {
  install_sender("korsend-sock", 0);
  root_printcap("p1|x:\\\n\t:lp=p1:_n=127.0.0.2:sd=" + root.path + "/spool:_ban=enabled:\n");
  write_file(scratch / "job", "one\ntwo\n");
  Ran r = run_shell("DEVICE_URI=kor://p1 exec " KOR_PATH
                    " 12 bob 'my title' 2 'job-originating-host-name=ws7 sender=korsend-sock' " +
                    scratch / "job");
  EXPECT_EQ(r.status, 0) << r.output;
  std::string runs = read_file(root / "runs");
  // Each copy: the build, printer and job id, the whole job, and the lock
  // and control files as they stood while the sender ran.
  std::string copy = root.path + "/usr/kor/bin/korsend-sock p1 12\none\ntwo\n";
  ASSERT_EQ(runs.substr(0, copy.size()), copy) << runs;
  std::string files = runs.substr(copy.size(), runs.size() / 2 - copy.size());
  EXPECT_NE(
      files.find("\ncfA012ws7\nHws7\nPbob\nJmy title\nCws7\nfdfA012ws7\nUdfA012ws7\nNmy title\n"),
      std::string::npos)
      << runs;
  EXPECT_EQ(runs.substr(runs.size() / 2), runs.substr(0, runs.size() / 2)) << runs;
  EXPECT_NE(r.output.find("INFO: Copy 1 of 2\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("INFO: Copy 2 of 2\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("INFO: Queued at the print server\n"), std::string::npos) << r.output;
  EXPECT_TRUE(files_in(root / "spool").empty());
  EXPECT_TRUE(files_in(root / "tmp").empty());
}

TEST_F(AdapterRun, BackendSendsAJobOnStandardInputOnceWhateverItsCopies) {
  // The queue's filters have made the copies of a job on standard input.
  install_sender("korsend", 0);
  root_printcap("p1|x:\\\n\t:lp=p1:_n=127.0.0.2:\n");
  Ran r = run_shell("printf 'one\\n' | DEVICE_URI=kor://p1 exec " KOR_PATH " 12 bob t 2 ''");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(root / "runs"), root.path + "/usr/kor/bin/korsend p1 12\none\n");
  EXPECT_EQ(r.output.find("Copy "), std::string::npos) << r.output;
  EXPECT_TRUE(files_in(root / "tmp").empty());
}

// A stand-in that fails (exit 1) until its fails-th run, then sends.
TEST_F(AdapterRun, BackendTriesAJobAgainInPlaceByTheUrisSchedule) {
  struct Case {
    std::string query;
    int fails;  // runs that fail before one sends
    int status;
    int runs;
    std::string last;  // the backend's last line
  };
  const Case cases[] = {
      {"?retries=2&interval=0", 2, BACKEND_OK, 3, "INFO: \n"},
      {"?retries=2&interval=0", 9, BACKEND_RETRY, 3,
       "ERROR: p1: not delivered (try 3 of 3): no luck; the job is retried later\n"},
      {"?retries=0&then=now", 9, BACKEND_RETRY_CURRENT, 1,
       "ERROR: p1: not delivered (try 1 of 1): no luck; the job is retried now\n"},
      {"?retries=forever&interval=0", 4, BACKEND_OK, 5, "INFO: \n"},
  };
  root_printcap("p1|x:\\\n\t:lp=p1:_n=127.0.0.2:\n");
  for (const Case& c : cases) {
    write_file(root / "count", "");
    write_file(root / "usr/kor/bin/korsend",
               "#!/bin/sh\nlog=${3#lognm=}\ncat >> " + root.path + "/runs\necho x >> " + root.path +
                   "/count\n"
                   "[ $(wc -l < " +
                   root.path + "/count) -gt " + std::to_string(c.fails) +
                   " ] && exit 0\n"
                   "echo '00:00:01 FATAL ERROR -  no luck' >> \"$log\"\nexit 1\n",
               0755);
    write_file(root / "runs", "");
    Ran r = run_shell("printf 'job\\n' | DEVICE_URI='kor://p1" + c.query +
                      "' exec " KOR_PATH " 4 bob t 1 ''");
    EXPECT_EQ(r.status, c.status) << c.query << r.output;
    std::string all_runs;
    for (int i = 0; i < c.runs; ++i) all_runs += "job\n";
    // Every run read the whole job, from standard input kept for the tries.
    EXPECT_EQ(read_file(root / "runs"), all_runs) << c.query;
    // Each pause shows in the state; the end clears every reason of the job.
    std::string end =
        "STATE: -connecting-to-device\nSTATE: -kor-queued-report\n"
        "STATE: -kor-retrying-report\n" +
        c.last;
    ASSERT_GE(r.output.size(), end.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - end.size()), end) << r.output;
    bool paused = r.output.find("STATE: +kor-retrying-report\nINFO: p1: not delivered (try 1") !=
                  std::string::npos;
    EXPECT_EQ(paused, c.runs > 1) << r.output;
    EXPECT_TRUE(files_in(root / "tmp").empty());
  }
}

// A copy of a file that is not delivered ends the job there, whichever copy
// it is: the copies after it are not sent, and the job is not printed.
TEST_F(AdapterRun, BackendStopsAtTheFirstCopyThatFails) {
  root_printcap("p1|x:\\\n\t:lp=p1:_n=127.0.0.2:\n");
  write_file(scratch / "job", "job\n");
  for (int failing : {1, 2}) {
    SCOPED_TRACE("copy " + std::to_string(failing) + " fails");
    write_file(root / "runs", "");
    write_file(root / "usr/kor/bin/korsend",
               "#!/bin/sh\nlog=${3#lognm=}\necho x >> " + root.path +
                   "/runs\n"
                   "[ $(wc -l < " +
                   root.path + "/runs) -ne " + std::to_string(failing) +
                   " ] && exit 0\n"
                   "echo '00:00:01 FATAL ERROR -  no luck' >> \"$log\"\nexit 1\n",
               0755);
    Ran r = run_shell("DEVICE_URI='kor://p1?retries=0' exec " KOR_PATH " 5 bob t 3 '' " +
                      scratch / "job");
    EXPECT_EQ(r.status, BACKEND_RETRY) << r.output;
    std::string runs;
    for (int i = 0; i < failing; ++i) runs += "x\n";
    EXPECT_EQ(read_file(root / "runs"), runs);
    EXPECT_NE(r.output.find("INFO: Copy " + std::to_string(failing) + " of 3\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("INFO: Copy " + std::to_string(failing + 1) + " of 3\n"),
              std::string::npos)
        << r.output;
  }
}

TEST_F(AdapterRun, BackendExitStatusesAndTheLastErrorLine) {
  struct Case {
    int sender;
    int backend;
    std::string last;
  };
  for (Case c : {Case{1, BACKEND_RETRY,
                      "ERROR: p1: not delivered (try 1 of 1): no luck; the job is retried later\n"},
                 Case{2, BACKEND_STOP, "ERROR: p1: no luck\n"}}) {
    install_sender("korsend", c.sender);
    root_printcap("p1|x:\\\n\t:lp=p1:_n=127.0.0.2:\n");
    Ran r = run_shell("DEVICE_URI='kor://p1?retries=0' exec " KOR_PATH " 3 bob t 1 '' < /dev/null");
    EXPECT_EQ(r.status, c.backend) << r.output;
    ASSERT_GE(r.output.size(), c.last.size()) << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - c.last.size()), c.last) << r.output;
  }
  // A build a job asks for that does not exist ends that job, not the queue.
  Ran odd =
      run_shell("DEVICE_URI=kor://p1 exec " KOR_PATH " 3 bob t 1 'sender=/bin/sh' < /dev/null");
  EXPECT_EQ(odd.status, BACKEND_CANCEL) << odd.output;
  EXPECT_NE(odd.output.find("ERROR: p1: No such sender build: /bin/sh"), std::string::npos)
      << odd.output;
  Ran bad = run_shell("DEVICE_URI=lpd://p1 exec " KOR_PATH " 3 bob t 1 ''");
  EXPECT_EQ(bad.status, BACKEND_STOP);
  EXPECT_NE(bad.output.find("ERROR: Device URI is not kor://PRINTER"), std::string::npos)
      << bad.output;
}

TEST_F(AdapterRun, LpdFilterTakesItsPrinterFromLpAndItsJobFromTheLock) {
  struct Case {
    int sender;
    int filter;
  };
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}}) {
    install_sender("korsend", c.sender);
    make_dir(root / "spool", 0755);
    write_file(root / "spool/lock", "4711\ncfA012host\n");
    write_file(root / "spool/kor9", "");
    write_file(root / "runs", "");
    Ran r = run_shell("cd " + root.path +
                          "/spool && printf 'data\\n' | exec " KORLPD_PATH
                          " -w132 -l66 -i0 -n bob -j job -h host",
                      root / "spool/kor9");
    EXPECT_EQ(r.status, c.filter) << r.output;
    EXPECT_EQ(read_file(root / "runs").substr(0, read_file(root / "runs").find('\n', 0) + 6),
              root.path + "/usr/kor/bin/korsend kor9 12\ndata\n");
    // A fault of a job that printed is said again at the end, as a warning.
    EXPECT_EQ(r.output, c.sender == 0
                            ? "korlpd: kor9: no luck\nkorlpd: kor9: job 12 printed, but: no luck\n"
                            : "korlpd: kor9: no luck\n");
    // lpq's state: the fault stays, the print server's last word does not.
    EXPECT_EQ(read_file(root / "spool/status"),
              c.sender == 0 ? "kor9: job 12 printed, but: no luck\n" : "kor9: no luck\n");
  }
  // No entry for the printer: the message names it and the printcap.
  install_sender("korsend", 2);
  write_file(root / "usr/kor/bin/korsend",
             "#!/bin/sh\necho '00:00:00 FATAL ERROR -  No printcap entry for device' >> "
             "\"${3#lognm=}\"\nexit 2\n",
             0755);
  Ran none = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null",
                       root / "spool/kor9");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.output, "korlpd: No printcap entry for device kor9 in " + root.path +
                             "/etc/printcap: No such file or directory\n");
  // lp= that is not a plain file of the spool directory: the job is dropped.
  Ran r = run_shell("cd " + root.path +
                    "/spool && exec " KORLPD_PATH " -n bob < /dev/null > /dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("lp= must name the kor printer"), std::string::npos) << r.output;
}

// lpd hands the filter lf= only when it existed as the job began: korlpd
// makes a missing one and writes to it, never through a link at its name.
TEST_F(AdapterRun, LpdFilterMakesItsMissingLogButNeverThroughALink) {
  install_sender("korsend", 1);
  write_file(root / "spool/kor9", "");
  write_file(root / "spool/lock", "4711\ncfA012host\n");
  root_printcap("kor9|x:\\\n\t:lp=kor9:sd=" + root.path + "/spool:lf=" + root.path +
                "/spool/errs:\n");
  Ran r = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null",
                    root / "spool/kor9");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(read_file(root / "spool/errs"), "korlpd: kor9: no luck\n");
  // There now, but standard error is another file (lpd opened lf= before
  // the file was made): the messages still go to lf=.
  r = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null",
                root / "spool/kor9");
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(read_file(root / "spool/errs"), "korlpd: kor9: no luck\nkorlpd: kor9: no luck\n");
  // Standard error is lf= itself: written once, not twice.
  r = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null 2>> " + root.path +
                    "/spool/errs",
                root / "spool/kor9");
  EXPECT_EQ(read_file(root / "spool/errs"),
            "korlpd: kor9: no luck\nkorlpd: kor9: no luck\nkorlpd: kor9: no luck\n");

  unlink((root / "spool/errs").c_str());
  write_file(scratch / "target", "precious\n");
  ASSERT_EQ(symlink((scratch / "target").c_str(), (root / "spool/errs").c_str()), 0);
  r = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null",
                root / "spool/kor9");
  EXPECT_EQ(read_file(scratch / "target"), "precious\n");
  EXPECT_EQ(r.output, "korlpd: kor9: no luck\n");
  // The status file lpq shows is never written through a link either.
  unlink((root / "spool/status").c_str());
  ASSERT_EQ(symlink((scratch / "target").c_str(), (root / "spool/status").c_str()), 0);
  run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null", root / "spool/kor9");
  EXPECT_EQ(read_file(scratch / "target"), "precious\n");
}

// lpd's lock and control file are read only as lpd's own regular files:
// a FIFO, a link or a second name planted there is left as it is and said,
// never waited on, and the job goes on without it.
TEST_F(AdapterRun, LpdFilterNeitherReadsNorWaitsOnPlantedSpoolFiles) {
  write_file(root / "usr/kor/bin/korsend", "#!/bin/sh\necho \"$2\" > " + root.path + "/runs\n",
             0755);
  write_file(root / "spool/kor9", "");
  root_printcap("kor9|x:\\\n\t:lp=kor9:sd=" + root.path + "/spool:_ban=enabled:\n");
  write_file(scratch / "lock", "4711\ncfA012host\n");
  write_file(scratch / "cf", "Hhost\nPbob\nfdfA012host\nN/etc/hosts\n");
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* job_id;
    const char* said;
  };
  const Case cases[] = {
      {"fifo at the lock", [&] { ASSERT_EQ(mkfifo((root / "spool/lock").c_str(), 0644), 0); },
       "job=#", "refused spool file lock"},
      {"link at the lock",
       [&] { ASSERT_EQ(symlink((scratch / "lock").c_str(), (root / "spool/lock").c_str()), 0); },
       "job=#", "refused spool file lock"},
      {"second name of the lock",
       [&] { ASSERT_EQ(link((scratch / "lock").c_str(), (root / "spool/lock").c_str()), 0); },
       "job=#", "refused spool file lock"},
      {"fifo at the control file",
       [&] {
         write_file(root / "spool/lock", "4711\ncfA012host\n");
         ASSERT_EQ(mkfifo((root / "spool/cfA012host").c_str(), 0644), 0);
       },
       "12", "refused control file cfA012host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((root / "spool/lock").c_str());
    unlink((root / "spool/cfA012host").c_str());
    write_file(root / "runs", "");
    c.plant();
    Ran r = run_shell("cd " + root.path + "/spool && exec " KORLPD_PATH " < /dev/null",
                      root / "spool/kor9");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(root / "runs"), std::string(c.job_id) + "\n");
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_EQ(read_file(scratch / "lock"), "4711\ncfA012host\n");
  }
}

TEST_F(AdapterRun, BackendWithoutArgumentsListsEachKorPrinterAsADevice) {
  // Printers of the printcap that a kor:// URI can name and that have a
  // print server: once each, in file order; the kor printcap wins where it
  // exists. A print server at the listed address is never asked.
  const std::string kor_device = "network kor \"Unknown\" \"kor print server (korsend)\"\n";
  struct Case {
    const char* file;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"etc/printcap",
       "laser|kor printer:\\\n\t:lp=laser:_n=192.9.200.1:_p=2501:\n"
       "local|lpd's own:\\\n\t:lp=/dev/lp0:sd=/var/spool/lpd/local:\n"
       "noserver:\\\n\t:lp=noserver:_s=X:\n"
       "odd:\\\n\t:lp=od\"d:_n=1.2.3.4:\n"
       "quote:\\\n\t:lp=quote:_n=1.2\"3:\n"
       "laser|again:\\\n\t:lp=laser:_n=10.0.0.9:\n"
       "ps-1:\\\n\t:lp=ps-1:_n=10.0.0.2:_text=disable:\n",
       "network kor://laser \"Unknown\" \"kor printer laser (192.9.200.1)\"\n"
       "network kor://ps-1 \"Unknown\" \"kor printer ps-1 (10.0.0.2)\"\n"},
      {"etc/kor/printcap", "own:\\\n\t:lp=own:_n=127.0.0.9:\n",
       "network kor://own \"Unknown\" \"kor printer own (127.0.0.9)\"\n"},
      {"etc/kor/printcap", "", ""},
  };
  for (const Case& c : cases) {
    make_dir(root / "etc", 0755);
    make_dir(root / "etc/kor", 0755);
    write_file(root / c.file, c.text);
    Ran r = run_shell("exec " KOR_PATH " > " + scratch / "devices");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(scratch / "devices"), kor_device + c.want) << c.file;
  }
}

}  // namespace
}  // namespace kor_test
