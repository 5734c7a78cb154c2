// A real cupsd prints through the kor backend and korsend to korsim: jobs
// sent with lp, checked by the bytes korsim stored and by what lpstat says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <string>
#include <vector>

#include "tests/spooler/spoolers.h"
#include "tests/support/korsim.h"
#include "tests/support/tools.h"

namespace kor_test {
namespace {

const std::string lp = "/usr/bin/lp", lpstat = "/usr/bin/lpstat", lpadmin = "/usr/sbin/lpadmin";

class CupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespaces()) GTEST_SKIP() << "needs private namespaces: " << namespace_failure();
    KOR_NEED_TOOL("/usr/sbin/cupsd", "cups");
    KOR_NEED_TOOL("/usr/bin/lp", "cups-client");
    KOR_NEED_TOOL("/usr/sbin/lpadmin", "cups-client");
    spool = root.spool_dir("p1");
    root.printcap(
        "p1|queued, text banner:\\\n"
        "\t:lp=p1:_n=127.0.0.2:_p=9100:_s=P1:sd=" +
        spool +
        ":_ban=enabled:_type=PCL:_post=0:sh:\n"
        "p2|queued, binary:\\\n"
        "\t:lp=p2:_n=127.0.0.2:_p=9100:_s=P2:_text=disable:\n"
        "p3|direct, a port nobody serves at first:\\\n"
        "\t:lp=p3:_n=127.0.0.2:_p=9300:_q=disable:_retry=0:_text=disable:\n"
        "p5|direct, the sender does not try again itself:\\\n"
        "\t:lp=p5:_n=127.0.0.2:_p=9100:_q=disable:_retry=0:_text=disable:_ackwait=2:\n"
        "p6|queued, a text banner and a pause after it:\\\n"
        "\t:lp=p6:_n=127.0.0.2:_p=9100:_s=P6:_ackwait=2:sd=" +
        spool +
        ":_ban=enabled:_type=PCL:_post=2:sh:\n"
        "p4|queued, a banner in a spool directory lp cannot write:\\\n"
        "\t:lp=p4:_n=127.0.0.2:_p=9100:_s=P4:sd=" +
        root.path + "/spool:_ban=enabled:_type=PCL:_post=0:sh:\n");
    ASSERT_TRUE(cups.start()) << read_file(root.path + "/cups/log/cupsd.out") << cups.error_log();
  }

  // The extra arguments follow the common ones. A failed ASSERT in here leaves only this helper,
  // not the test that called it.
  void start_korsim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--addr=127.0.0.2", "--queue", "--data-port=9100",
                                     "--out=" + root.out(), "--time-limit=120"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim.start(args)) << sim.events();
  }

  void add_queue(const std::string& name, const std::string& uri) {
    ToolRun r = cups.client(lpadmin, {"-p", name, "-E", "-v", uri});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  // Prints with lp and returns the job id ("q1-1"); "" when lp refused.
  std::string print(const std::vector<std::string>& args) {
    // A reply such as "request id is q1-1 (1 file(s))" gives "q1-1": the id runs from the end of
    // the mark to the next space.
    ToolRun r = cups.client(lp, args);
    const std::string mark = "request id is ";
    std::size_t at = r.output.find(mark);
    EXPECT_EQ(r.status, 0) << r.output;
    if (at == std::string::npos) return "";
    at += mark.size();
    return r.output.substr(at, r.output.find(' ', at) - at);
  }

  std::string queue_state(const std::string& queue) {
    return cups.client(lpstat, {"-l", "-p", queue}).output;
  }

  // The queue's state once the last job's last message has gone from it
  // (or after 5 seconds).
  std::string settled_state(const std::string& queue) {
    std::string state = queue_state(queue);
    for (int i = 0; i < 50 && state.find("Remote print complete") != std::string::npos; ++i) {
      usleep(100 * 1000);
      state = queue_state(queue);
    }
    return state;
  }

  // The queue's state once it has stopped (or after 15 seconds).
  std::string stopped_state(const std::string& queue) {
    std::string state;
    // 150 rounds with a pause of 100 ms. The last state is returned even if the queue never
    // stopped, so the caller's check can print it.
    for (int i = 0; i < 150; ++i) {
      state = queue_state(queue);
      if (state.find("disabled") != std::string::npos) break;
      usleep(100 * 1000);
    }
    return state;
  }

  // Whether the scheduler's log shows text within 15 seconds.
  bool log_shows(const std::string& text) {
    // The whole log is searched each round, so text from an earlier job of the same test counts
    // too. Wait for words that only the awaited event writes.
    for (int i = 0; i < 150; ++i) {
      if (cups.error_log().find(text) != std::string::npos) return true;
      usleep(100 * 1000);
    }
    return false;
  }

  // The jobs' lines of the scheduler's log, and korsim's events.
  std::string diagnostics() {
    std::string log = cups.error_log(), jobs;
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      // A last line without a line end is still taken; at then passes the size and the loop ends.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      if (line.find("[Job ") != std::string::npos) jobs += line + "\n";
      at = end + 1;
    }
    return "scheduler's job lines:\n" + jobs + "korsim:\n" + sim.events();
  }

  // The order counts: cups is built from root, so root must come first, and members are destroyed
  // in reverse, which keeps root until cups and sim are gone.
  InstalledRoot root;
  CupsServer cups{root};
  Korsim sim{KORSIM_PATH};
  std::string spool;
};

TEST_F(CupsTest, DiscoveryListsTheKorDeviceAndEachPrinter) {
  ToolRun r = cups.client("/usr/sbin/lpinfo", {"-l", "--include-schemes", "kor", "-v"});
  EXPECT_EQ(r.status, 0);
  for (std::string printer : {"p1", "p2", "p3"})
    EXPECT_NE(r.output.find("uri = kor://" + printer +
                            "\n        class = network\n        info = "
                            "kor printer " +
                            printer + " (127.0.0.2)\n"),
              std::string::npos)
        << r.output;
  EXPECT_NE(r.output.find("uri = kor\n"), std::string::npos) << r.output;
}

// Host, user and title must travel from lp through the control file to the banner printed for p1.
TEST_F(CupsTest, TextJobCarriesTheJobsOwnBannerFields) {
  start_korsim();
  add_queue("q1", "kor://p1");
  std::string file = root.file("report.txt", "line one\nline two\n");
  std::string id = print({"-d", "q1", "-U", "alice", "-t", "quarterly report", file});
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();

  std::string bytes = sim.stored();
  // The \r after each value makes sure that the value ends there and is not just the start of a
  // longer one.
  EXPECT_NE(bytes.find("HOST: " + host_name() + "\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("USER: alice\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("FILE: quarterly report\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("JOB: quarterly report\r"), std::string::npos) << bytes;
  // As a text job each line end of the file reaches the printer as \n\r. The banner comes first,
  // so only the tail of the stored bytes is compared.
  const std::string data = "line one\n\rline two\n\r";
  // Without this check a shorter result would make the unsigned subtraction below wrap around.
  ASSERT_GE(bytes.size(), data.size());
  EXPECT_EQ(bytes.substr(bytes.size() - data.size()), data);
  // The sender gets the number alone: "q1-1" is looked for as job "1".
  EXPECT_NE(sim.events().find("job \"" + id.substr(id.find('-') + 1) + "\""), std::string::npos)
      << sim.events();

  EXPECT_NE(cups.error_log().find("STATE: -connecting-to-device"), std::string::npos)
      << diagnostics();
  // The lock and control files the backend wrote are gone again.
  for (const std::string& name : files_in(spool)) {
    EXPECT_NE(name, "lock");
    // rfind from position 0 can match only at the start, so 0 would mean a name beginning with
    // "cf".
    EXPECT_NE(name.rfind("cf", 0), 0u) << name;
  }
}

TEST_F(CupsTest, WaitAtThePrintServerShowsLive) {
  // The delay holds the job at the print server long enough for the polling below to see the
  // message.
  start_korsim({"--queue-delay=3"});
  add_queue("q2", "kor://p2");
  std::string id = print({"-d", "q2", root.file("w.txt", "wait\n")});
  std::string state;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    state = cups.client(lpstat, {"-p", "q2"}).output;
    shown = state.find("Queued at the print server") != std::string::npos;
    if (!shown) usleep(50 * 1000);
  }
  EXPECT_TRUE(shown) << state << diagnostics();
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(sim.stored(), "wait\n");
}

// The print server reports the job's place in its queue 5, 10 and 20
// seconds after queueing it: each position shows in lpstat within 2 seconds
// of its report, with the queue's reason set, and nothing of it stays after.
TEST_F(CupsTest, EachQueuePositionShowsWithinTwoSecondsOfItsReport) {
  start_korsim({"--report-at=5:3,10:2,20:1", "--queue-delay=3"});
  add_queue("q2", "kor://p2");
  std::string id = print({"-d", "q2", root.file("pos.txt", "positions\n")});
  for (int position = 3; position >= 1; --position) {
    const std::string report = "(position " + std::to_string(position) + ")";
    ASSERT_NE(sim.wait_line(report, 15000), "") << diagnostics();
    const std::string shown = "Queued at the print server, position " + std::to_string(position);
    std::string state;
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      state = queue_state("q2");
      seen = state.find(shown) != std::string::npos;
      if (!seen) usleep(100 * 1000);
    }
    EXPECT_TRUE(seen) << shown << "\n" << state << diagnostics();
    EXPECT_NE(state.find("kor-queued-report"), std::string::npos) << state;
    EXPECT_EQ(state.find("connecting-to-device"), std::string::npos) << state;
  }
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(sim.stored(), "positions\n");
  // The job's last words do not outlive it.
  std::string state = settled_state("q2");
  EXPECT_EQ(state.find("Queued at the print server"), std::string::npos) << state;
  EXPECT_EQ(state.find("Remote print complete"), std::string::npos) << state;
  EXPECT_EQ(state.find("kor-"), std::string::npos) << state;
}

TEST_F(CupsTest, BinaryJobArrivesUnchangedOncePerCopy) {
  start_korsim();
  add_queue("q2", "kor://p2");
  // The length is given because the data holds a zero byte. 22 counts the 21 bytes written out and
  // the literal's own closing zero, so the job ends in a zero byte as well.
  const std::string data("\x1b%-12345X\0\n\r\xff binary\n", 22);
  std::string file = root.file("job.bin", data);
  std::string id = print({"-d", "q2", "-n", "2", "-o", "raw", file});
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(sim.stored(), data);
  EXPECT_EQ(sim.stored(), data) << diagnostics();
}

TEST_F(CupsTest, StandardInputJobOfTwoCopies) {
  start_korsim();
  add_queue("q2", "kor://p2");
  std::string file = root.file("stdin.txt", "from standard input\n");
  // The file goes in as standard input, not as an argument, so lp has no file name to print.
  ToolRun r = cups.client(lp, {"-d", "q2", "-n", "2"}, file);
  ASSERT_EQ(r.status, 0) << r.output;
  // print() is not used here, so the id is written out: the first job of this test's new scheduler
  // is number 1.
  ASSERT_TRUE(cups.wait_completed("q2-1")) << diagnostics();
  EXPECT_EQ(sim.stored(), "from standard input\n");
  EXPECT_EQ(sim.stored(), "from standard input\n") << diagnostics();
}

// How many copies a job stored at the print server makes: its PostScript
// asks for them (the feature *NumCopies, as CUPS's filters write it) or
// holds its page that many times.
int copies_in(const std::string& job) {
  for (const char* key : {"*NumCopies "}) {
    std::size_t at = job.find(key);
    if (at != std::string::npos) return atoi(job.c_str() + at + strlen(key));
  }
  int pages = 0;
  for (std::size_t at = job.find("%%Page: "); at != std::string::npos;
       at = job.find("%%Page: ", at + 1))
    ++pages;
  return pages;
}

TEST_F(CupsTest, CopiesAreMadeOnceOnARawQueueAndOnAPostScriptQueue) {
  start_korsim();
  const std::string page =
      "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
      "/Times-Roman findfont 12 scalefont setfont 72 72 moveto (kor) show "
      "showpage\n%%EOF\n";
  std::string file = root.file("page.ps", page);

  // A raw queue hands the backend the file: it sends it once per copy.
  add_queue("raw", "kor://p2");
  std::string id = print({"-d", "raw", "-n", "2", file});
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(copies_in(sim.stored()) + copies_in(sim.stored()), 2);
  EXPECT_EQ(sim.stored(500), "<none>");

  // With a PostScript driver the filters put the copies into the job,
  // which goes to the print server once.
  ToolRun r = cups.client(
      lpadmin, {"-p", "ps", "-E", "-v", "kor://p2", "-m", "drv:///sample.drv/generic.ppd"});
  ASSERT_EQ(r.status, 0) << r.output;
  id = print({"-d", "ps", "-n", "2", file});
  ASSERT_TRUE(cups.wait_completed(id, 60)) << diagnostics();
  std::string job = sim.stored();
  EXPECT_EQ(copies_in(job), 2) << job.substr(0, 4000);
  EXPECT_EQ(sim.stored(500), "<none>") << diagnostics();
}

TEST_F(CupsTest, JobRejectedForGoodIsCancelledAndTheQueueShowsWhy) {
  start_korsim({"--queue-answer=reject:19"});
  add_queue("q1", "kor://p1");
  std::string id = print({"-d", "q1", root.file("a.txt", "a\n")});
  // A cancelled job counts as completed here, so this wait ends without anything having been
  // printed.
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  std::string state = queue_state("q1");
  EXPECT_NE(state.find("The print server rejected the job: illegal request parameters"),
            std::string::npos)
      << state;
  EXPECT_NE(state.find("enabled"), std::string::npos) << state;
  // Done with, not waiting for a retry; nothing reached the printer.
  std::string jobs = cups.client(lpstat, {"-W", "completed", "-l", "-o"}).output;
  EXPECT_NE(jobs.find("illegal request parameters"), std::string::npos) << jobs;
  // Without "-W completed" lpstat lists the jobs still pending, so empty output means that no
  // retry is waiting.
  EXPECT_EQ(cups.client(lpstat, {"-o"}).output, "");
  EXPECT_TRUE(files_in(root.out()).empty());
}

// The print server refuses every connection for its first 40 seconds: the
// first job is tried again in place, and the two behind it wait their turn.
TEST_F(CupsTest, JobsWhileThePrintServerIsDownPrintInOrderOnce) {
  Korsim late(KORSIM_PATH);
  ASSERT_TRUE(late.start({"--addr=127.0.0.2", "--data-port=9300", "--refuse-secs=40",
                          "--out=" + root.out(), "--time-limit=100"}))
      << late.events();
  add_queue("q3", "kor://p3?retries=forever&interval=2");
  std::vector<std::string> ids;
  for (std::string name : {"one", "two", "three"})
    ids.push_back(print({"-d", "q3", root.file(name + ".txt", name + "\n")}));
  ASSERT_TRUE(log_shows("p3: not delivered (try 2)")) << diagnostics();
  std::string state = queue_state("q3");
  EXPECT_NE(state.find("enabled"), std::string::npos) << state;
  for (const std::string& id : ids) ASSERT_TRUE(cups.wait_completed(id, 90)) << diagnostics();
  EXPECT_EQ(late.stored(), "one\n");
  EXPECT_EQ(late.stored(), "two\n");
  EXPECT_EQ(late.stored(), "three\n");
  EXPECT_EQ(late.stored(500), "<none>") << late.events();
}

// What the print server does wrong, row by row, and what CUPS makes of it:
// a job counts as printed only when the print server stored every byte;
// otherwise the backend tries it again in place and it prints whole once,
// or, its tries used up, the scheduler holds it and it prints whole once
// the print server is well again.
enum class Outcome {
  printed,  // the first connection has the whole job
  retried,  // a connection cut short (or refused), then the whole job
  held,     // every try cut short: held by the scheduler, printed later
};

struct FaultRow {
  std::string name;
  std::string printer;  // p5: direct; p6: direct, with a text banner
  std::vector<std::string> fault;
  std::size_t size;  // bytes of the job
  std::string schedule;
  Outcome outcome;
  // In the scheduler's log of the try that failed ("" when none failed).
  std::string shown;
  // Bytes the first, cut connection stored: -1 any number short of the
  // job, -2 no connection stored at all (refused).
  long long cut_at;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// A big job is more than the host and the sender buffer, so a cut shows as
// a failed write; a small one is written whole before any fault can show,
// and only the check at the end of the connection can tell.
constexpr std::size_t big = 8 << 20, small = 3000;
const std::string unacked =
    "p5: not delivered (try 1 of 3): print server took no data for 2 seconds";
const std::string failed_before = "connection failed before the print server took every byte";

const FaultRow fault_rows[] = {
    // Reset as soon as it is accepted: the sender's write fails.
    {"RefusedOnce",
     "p5",
     {"--refuse=1"},
     big,
     "retries=2&interval=1",
     Outcome::retried,
     "p5: not delivered (try 1 of 3): write failed: write to the print server failed: ",
     -2},
    // Stops reading after 4 KiB, for good: what the sender wrote after it
    // stays unacknowledged. The stalled connection is never stored.
    {"StalledMidData",
     "p5",
     {"--stall-after-bytes=4096", "--drop-conns=1"},
     20000,
     "retries=2&interval=1",
     Outcome::retried,
     unacked,
     -2},
    // A slow printer that reads again after a second has the job.
    {"SlowPrinter",
     "p5",
     {"--stall-after-bytes=4096", "--stall-secs=1"},
     big,
     "retries=2&interval=1",
     Outcome::printed,
     "",
     0},
    // Closed or reset in the pause after the banner.
    {"ClosedAfterTheBanner",
     "p6",
     {"--queue", "--drop-when-idle=1", "--drop-conns=1"},
     small,
     "retries=2&interval=1",
     Outcome::retried,
     "p6: not delivered (try 1 of 3): " + failed_before,
     -1},
    {"ResetAfterTheBanner",
     "p6",
     {"--queue", "--drop-when-idle=1", "--drop-reset", "--drop-conns=1"},
     small,
     "retries=2&interval=1",
     Outcome::retried,
     "p6: not delivered (try 1 of 3): ",
     -1},
    {"ClosedMidData",
     "p5",
     {"--drop-after-bytes=4096", "--drop-conns=1"},
     big,
     "retries=2&interval=1",
     Outcome::retried,
     "p5: not delivered (try 1 of 3): ",
     4096},
    {"ResetMidData",
     "p5",
     {"--drop-after-bytes=4096", "--drop-reset", "--drop-conns=1"},
     big,
     "retries=2&interval=1",
     Outcome::retried,
     "p5: not delivered (try 1 of 3): ",
     4096},
    {"ClosedBeforeTheLastByte",
     "p5",
     {"--drop-after-bytes=2999", "--drop-conns=1"},
     small,
     "retries=2&interval=1",
     Outcome::retried,
     "p5: not delivered (try 1 of 3): " + failed_before,
     2999},
    {"ResetBeforeTheLastByte",
     "p5",
     {"--drop-after-bytes=2999", "--drop-reset", "--drop-conns=1"},
     small,
     "retries=2&interval=1",
     Outcome::retried,
     "p5: not delivered (try 1 of 3): " + failed_before,
     2999},
    // Kept open after the job, every byte taken: the sender has it
    // delivered and ends before the print server closes.
    {"KeptOpenAfterTheJob",
     "p5",
     {"--keep-open=3"},
     small,
     "retries=2&interval=1",
     Outcome::printed,
     "",
     0},
    // Reports while the job waits at the print server, each shown.
    {"ReportsWhileQueued",
     "p6",
     {"--queue", "--report-at=0.5:2,1:1", "--queue-delay=0.5"},
     small,
     "retries=2&interval=1",
     Outcome::printed,
     "Queued at the print server, position 1",
     0},
    // Every connection cut: the tries are used up and the scheduler holds
    // the job for its next try.
    {"CutEveryTime",
     "p5",
     {"--drop-after-bytes=1000"},
     small,
     "retries=1&interval=0&then=later",
     Outcome::held,
     "p5: not delivered (try 2 of 2): ",
     1000},
};

class CupsFaultTest : public CupsTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(CupsFaultTest, JobIsPrintedWholeOnceAndOnlyThenCompleted) {
  const FaultRow& row = GetParam();
  std::string data(row.size, 'k');
  for (std::size_t i = 0; i < data.size(); i += 64) data[i] = '\n';
  std::string file = root.file("job.bin", data);
  add_queue("q", "kor://" + row.printer + "?" + row.schedule);
  std::vector<std::string> args = {"--addr=127.0.0.2", "--data-port=9100", "--out=" + root.out(),
                                   "--time-limit=60"};
  args.insert(args.end(), row.fault.begin(), row.fault.end());
  Korsim server(KORSIM_PATH);
  ASSERT_TRUE(server.start(args)) << server.events();
  std::string id = print({"-d", "q", file});

  // The job as it reaches the printer: p6's text lines end in CR too, and
  // its banner comes first.
  std::string sent = data;
  if (row.printer == "p6")
    for (std::size_t at = sent.find('\n'); at != std::string::npos; at = sent.find('\n', at + 2))
      sent.insert(at + 1, "\r");
  auto job_of = [&](const std::string& stored) {
    return row.printer == "p6" && stored.size() >= sent.size()
               ? stored.substr(stored.size() - sent.size())
               : stored;
  };
  if (row.outcome == Outcome::held) {
    ASSERT_TRUE(log_shows("the job is retried later")) << diagnostics() << server.events();
    // Not printed: still queued, each try cut short.
    EXPECT_NE(cups.client(lpstat, {"-o", "q"}).output.find(id), std::string::npos);
    EXPECT_EQ(server.stored().size(), static_cast<std::size_t>(row.cut_at)) << server.events();
    server.stop();
    // The print server is well again: the job prints whole, once.
    Korsim well(KORSIM_PATH);
    const std::string out = root.out() + "/well";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_TRUE(
        well.start({"--addr=127.0.0.2", "--data-port=9100", "--out=" + out, "--time-limit=60"}))
        << well.events();
    ASSERT_TRUE(cups.wait_completed(id)) << diagnostics() << well.events();
    EXPECT_TRUE(job_of(well.stored()) == sent) << well.events();
    EXPECT_EQ(well.stored(500), "<none>") << well.events();
  } else {
    ASSERT_TRUE(cups.wait_completed(id)) << diagnostics() << server.events();
    std::string stored = server.stored();
    if (row.outcome == Outcome::retried && row.cut_at != -2) {
      if (row.cut_at >= 0) {
        EXPECT_EQ(stored.size(), static_cast<std::size_t>(row.cut_at)) << server.events();
      }
      EXPECT_LT(job_of(stored).size(), sent.size()) << server.events();
      stored = server.stored();
    }
    EXPECT_EQ(job_of(stored).size(), sent.size()) << server.events();
    EXPECT_TRUE(job_of(stored) == sent) << server.events();
    EXPECT_EQ(server.stored(500), "<none>") << server.events();
  }
  std::string log = cups.error_log();
  if (!row.shown.empty()) {
    EXPECT_NE(log.find(row.shown), std::string::npos) << diagnostics();
  }
  if (row.outcome == Outcome::printed) {
    EXPECT_EQ(log.find("not delivered"), std::string::npos) << diagnostics();
  }
  // Nothing of the job's troubles outlives it in the queue's state.
  std::string state = settled_state("q");
  EXPECT_NE(state.find("enabled"), std::string::npos) << state;
  EXPECT_EQ(state.find("kor-"), std::string::npos) << state;
  EXPECT_EQ(state.find("connecting-to-device"), std::string::npos) << state;
  EXPECT_EQ(state.find("not delivered"), std::string::npos) << state;
}

INSTANTIATE_TEST_SUITE_P(Faults, CupsFaultTest, ::testing::ValuesIn(fault_rows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return info.param.name;
                         });

TEST_F(CupsTest, SetUpFailureStopsTheQueueWithTheReason) {
  add_queue("nowhere", "kor://nosuchprinter");
  print({"-d", "nowhere", root.file("b.txt", "b\n")});
  std::string state = stopped_state("nowhere");
  EXPECT_NE(state.find("disabled"), std::string::npos) << state << diagnostics();
  EXPECT_NE(
      state.find("No printcap entry for device nosuchprinter in " + root.path + "/etc/printcap"),
      std::string::npos)
      << state;
}

TEST_F(CupsTest, JobPrintedWithoutItsBannerLeavesAWarningInTheQueuesState) {
  start_korsim();
  add_queue("q4", "kor://p4");
  std::string id = print({"-d", "q4", root.file("nb.txt", "no banner\n")});
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(sim.stored(), "no banner\n\r");
  std::string state = queue_state("q4");
  EXPECT_NE(state.find("p4: job " + id.substr(id.find('-') + 1) + " printed, but: "),
            std::string::npos)
      << state << diagnostics();
  EXPECT_NE(state.find("kor-job-warning"), std::string::npos) << state;
}

TEST_F(CupsTest, BuildChosenByTheUriAndUnknownBuildsRefused) {
  start_korsim();
  add_queue("sock", "kor://p2?sender=korsend-sock");
  std::string id = print({"-d", "sock", root.file("s.txt", "sock\n")});
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  EXPECT_EQ(sim.stored(), "sock\n");
  // The sender's own start line in the log names the program that ran, which the stored bytes
  // alone could not tell.
  EXPECT_NE(cups.error_log().find("/usr/kor/bin/korsend-sock (REV="), std::string::npos)
      << diagnostics();

  // A bad build in the URI would fail every job of the queue, so the queue is expected to stop.
  // The same name given as a job option ends only that job.
  add_queue("odd", "kor://p2?sender=/bin/sh");
  print({"-d", "odd", root.file("o.txt", "odd\n")});
  std::string state = stopped_state("odd");
  EXPECT_NE(state.find("No such sender build: /bin/sh"), std::string::npos) << state;
}

TEST_F(CupsTest, CancelReachesTheSenderAndLeavesTheQueueEnabled) {
  start_korsim({"--queue-answer=silent"});
  add_queue("q2", "kor://p2");
  std::string id = print({"-d", "q2", root.file("c.txt", "c\n")});
  ASSERT_TRUE(log_shows("Job request id = ")) << diagnostics();
  const std::string sender = root.path + "/usr/kor/bin/korsend";
  ASSERT_TRUE(running(sender));
  ToolRun r = cups.client("/usr/bin/cancel", {id});
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(cups.wait_completed(id)) << diagnostics();
  // The sender ends (it would wait for the silent server for minutes).
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = !running(sender);
    if (!ended) usleep(100 * 1000);
  }
  EXPECT_TRUE(ended) << diagnostics();
  EXPECT_NE(queue_state("q2").find("enabled"), std::string::npos) << queue_state("q2");
  // A cancel is no fault: nothing at error level, no message left standing.
  ASSERT_TRUE(log_shows("p2: job " + id.substr(id.find('-') + 1) + " cancelled")) << diagnostics();
  std::string log = cups.error_log();
  EXPECT_EQ(log.find("E ["), std::string::npos) << diagnostics();
  std::string state = queue_state("q2");
  EXPECT_EQ(state.find("SIGTERM"), std::string::npos) << state;
  EXPECT_EQ(state.find("Queued at the print server"), std::string::npos) << state;
}

// The print server stops in the middle of a job, killed or shut down,
// with two jobs queued behind it. No job counts as printed while it is
// down; once it is back, the three print whole, in order, once each.
struct StopRow {
  std::string name, uri;
  int signal;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

const StopRow stop_rows[] = {
    {"DirectKilled", "kor://p5?", SIGKILL},
    {"DirectKilledSockets", "kor://p5?sender=korsend-sock&", SIGKILL},
    {"DirectShutDown", "kor://p5?", SIGTERM},
    {"QueuedKilled", "kor://p6?", SIGKILL},
    {"QueuedKilledSockets", "kor://p6?sender=korsend-sock&", SIGKILL},
};

class CupsStopTest : public CupsTest, public ::testing::WithParamInterface<StopRow> {};

TEST_P(CupsStopTest, JobsPrintLaterInOrderOnce) {
  const StopRow& row = GetParam();
  const bool queued = row.uri.find("p6") != std::string::npos;
  add_queue("q", row.uri + "retries=forever&interval=1");
  const std::vector<std::string> jobs = {std::string(200000, 'a'), std::string(3000, 'b'),
                                         std::string(3000, 'c')};
  std::vector<std::string> args = {"--addr=127.0.0.2", "--data-port=9100", "--out=" + root.out(),
                                   "--time-limit=60", "--stall-after-bytes=4096"};
  if (queued) args.push_back("--queue");
  Korsim server(KORSIM_PATH);
  ASSERT_TRUE(server.start(args)) << server.events();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ids.push_back(print({"-d", "q", root.file("job" + std::to_string(i), jobs[i])}));
    if (i == 0) {
      ASSERT_NE(server.wait_line("stalled after 4096 bytes", 15000), "") << diagnostics();
    }
  }
  server.stop(row.signal);

  // Down: the first job is tried again in place; none is printed.
  ASSERT_TRUE(log_shows(std::string(queued ? "p6" : "p5") + ": not delivered (try 1): "))
      << diagnostics();
  EXPECT_EQ(cups.client(lpstat, {"-W", "completed", "-o"}).output, "") << diagnostics();
  EXPECT_NE(queue_state("q").find("enabled"), std::string::npos) << queue_state("q");

  const std::string out = root.out() + "/back";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Korsim back(KORSIM_PATH);
  args = {"--addr=127.0.0.2", "--data-port=9100", "--out=" + out, "--time-limit=60"};
  if (queued) args.push_back("--queue");
  ASSERT_TRUE(back.start(args)) << back.events();
  for (const std::string& id : ids) ASSERT_TRUE(cups.wait_completed(id, 40)) << diagnostics();
  // Each whole (p6's after its banner), in order, once.
  for (const std::string& job : jobs) {
    std::string stored = back.stored();
    ASSERT_GE(stored.size(), job.size()) << back.events();
    EXPECT_EQ(stored.find(job), stored.size() - job.size()) << job.front() << back.events();
  }
  EXPECT_EQ(back.stored(500), "<none>") << back.events();
}

INSTANTIATE_TEST_SUITE_P(Stops, CupsStopTest, ::testing::ValuesIn(stop_rows),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace kor_test
