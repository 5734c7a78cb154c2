// The data stream: delay and poll triggers, the poll exchange and the rules
// for polling before and after the data, against korsim's data port.
#include "delivery.h"

namespace delivery {
namespace {

class Stream : public testing::TestWithParam<Build> {};

struct Row {
  const char* what;
  std::vector<std::string> args;  // after printer, job id, -q and -ld
  std::string input;
  std::string wire;                 // what the printer port receives
  std::vector<std::string> lines;   // log lines that must be there, in order
  std::vector<std::string> absent;  // log texts that must not be there
};

// Runs every row against one korsim, one job after the other.
void run_rows(const Build& build, const std::string& addr, const std::vector<std::string>& korsim,
              const std::vector<Row>& rows) {
  KorRoot sim_root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, sim_root, addr, korsim));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KorRoot root;
    root.printcap(entry(addr, "_p=9100:"));
    std::vector<std::string> args{"lp1", "j1", "-q", "-ld"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Korsend run(root, build, args, root.file("job", r.input));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(stored(sim), r.wire) << sim.events();
    std::string log = normalized(run.log());
    std::size_t at = 0;
    for (const std::string& l : r.lines) {
      at = log.find(l, at);
      EXPECT_NE(at, std::string::npos) << "missing in order: " << l << "\n" << log;
      if (at == std::string::npos) break;
    }
    for (const std::string& a : r.absent)
      EXPECT_EQ(log.find(a), std::string::npos) << a << "\n" << log;
  }
}

TEST_P(Stream, DelayTriggerPausesInTextModeOnly) {
  std::vector<Row> rows = {
      {"text",
       {"dd=~"},
       "AB\nC~DE\n",
       "AB\n\rCDE\n\r",
       {"hh:mm:ss Sending Data...\n", "hh:mm:ss Delay trigger hit @ offset 5\n",
        "hh:mm:ss Transfer complete (9 bytes in s seconds)\n"},
       {}},
      {"binary",
       {"dd=~", "-text"},
       "AB\nC~DE\n",
       "AB\nC~DE\n",
       {"Transfer complete (8 bytes"},
       {"Delay trigger"}},
  };
  run_rows(GetParam(), address(30, GetParam()), {}, rows);
}

// What reaches fd within ms milliseconds, however it comes.
std::string read_for(int fd, int ms) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fd, static_cast<int>(left.count()))) return got;
    char b[4096];
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) return got;
    got.append(b, static_cast<std::size_t>(n));
  }
}

// A plain printer port: a TCP listener on addr, port 9100; -1 on failure.
int listen_on(const std::string& addr) {
  int lis = socket(AF_INET, SOCK_STREAM, 0);
  if (lis < 0) return -1;
  int one = 1;
  setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = inet(addr, 9100);
  if (bind(lis, reinterpret_cast<sockaddr*>(&at), sizeof at) < 0 || listen(lis, 4) < 0) {
    close(lis);
    return -1;
  }
  return lis;
}

TEST_P(Stream, BytesBeforeADelayTriggerReachThePrinterBeforeThePause) {
  const std::string addr = address(35, GetParam());
  int lis = listen_on(addr);
  ASSERT_GE(lis, 0);
  KorRoot root;
  root.printcap(entry(addr, "_p=9100:"));
  const std::string before(3000, 'a');  // a few chunks, far less than a full write queue
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "dd=~"}, root.file("job", before + "~z"));
  ASSERT_TRUE(readable(lis, 10000));
  int fd = accept(lis, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_for(fd, 3000), before);  // within the 5 seconds of the pause
  EXPECT_EQ(read_to_end(fd), "z");
  EXPECT_EQ(run.wait(), 0);
  close(fd);
  close(lis);
}

// Jobs larger than the sender's write queue and read-ahead, in every way the
// sender may take a file's chunks: from the file itself (binary mode),
// built in the write queue (text mode), read and dumped (binary with -hex).
TEST_P(Stream, LargeJobsArriveByteForByteInEveryMode) {
  struct Row {
    const char* what;
    std::vector<std::string> args;  // after -q -ld
    std::size_t size;
  } rows[] = {
      {"binary", {"-text"}, 3 * 1024 * 1024 + 77},
      {"text", {}, 700 * 1000 + 3},
      {"binary with a dump", {"-text", "-hex"}, 200 * 1000 + 5},
  };
  const std::string addr = address(38, GetParam());
  int lis = listen_on(addr);
  ASSERT_GE(lis, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    KorRoot root;
    root.printcap(entry(addr, "_p=9100:"));
    std::string input = pattern(r.size);
    std::vector<std::string> args{"lp1", "j1", "-q", "-ld"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Korsend run(root, GetParam(), args, root.file("job", input));
    ASSERT_TRUE(readable(lis, 10000));
    int fd = accept(lis, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string got = read_to_end(fd);
    close(fd);
    std::string want = r.args.empty() ? text_mode(input) : input;
    EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
    EXPECT_EQ(run.wait(), 0);
    std::string counted = "Transfer complete (" + std::to_string(want.size()) + " bytes";
    EXPECT_NE(run.log().find(counted), std::string::npos) << counted;
  }
  close(lis);
}

TEST_P(Stream, AJobFromAPipeIsSentAsItComes) {
  const std::string addr = address(36, GetParam());
  int lis = listen_on(addr);
  ASSERT_GE(lis, 0);
  KorRoot root;
  root.printcap(entry(addr, "_p=9100:"));
  std::string fifo = root.path + "/job.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-text"}, fifo);
  int w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  std::string first;
  for (int i = 0; i < 40 * 1024; ++i) first += static_cast<char>(i % 251);
  ASSERT_EQ(write(w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(readable(lis, 10000));
  int fd = accept(lis, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // Forty whole chunks came; the sender must not sit on them while the
  // rest of the job is still to come.
  EXPECT_TRUE(read_for(fd, 2000) == first);
  ASSERT_EQ(write(w, "rest", 4), 4);
  close(w);
  EXPECT_EQ(read_to_end(fd), "rest");
  EXPECT_EQ(run.wait(), 0);
  close(fd);
  close(lis);
}

TEST_P(Stream, AJobThatCannotBeReadIsNotReportedAsSent) {
  const std::string addr = address(37, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld"}, root.path);  // a folder as the job
  EXPECT_EQ(run.wait(), 1);
  std::string log = normalized(run.log());
  EXPECT_NE(log.find("hh:mm:ss FATAL ERROR -  read of the data failed\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Transfer complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("Remote print complete"), std::string::npos) << log;
}

TEST_P(Stream, PollTriggerPollsAtItsOffsetAndFindsTheAnswerBehindJunk) {
  const std::vector<std::string> poll{"ps=PING", "pr=OK"};
  auto with = [&poll](std::vector<std::string> more) {
    more.insert(more.end(), poll.begin(), poll.end());
    return more;
  };
  std::vector<Row> rows = {
      {"binary",
       with({"-text", "pt=0x01"}),
       "hello\x01world",
       "helloPINGworld",
       {"hh:mm:ss Polling printer @ offset 5\n", "hh:mm:ss Transfer complete (10 bytes"},
       {}},
      {"trigger first, text",
       with({"pt=0x01"}),
       "\x01"
       "a\nb",
       "PINGa\n\rb",
       {"hh:mm:ss Polling printer @ offset 0\n", "Transfer complete (4 bytes"},
       {}},
      {"line feed as trigger",
       with({"pt=\\n"}),
       "a\nb\nc",
       "aPINGbPINGc",
       {"hh:mm:ss Polling printer @ offset 1\n", "hh:mm:ss Polling printer @ offset 2\n",
        "Transfer complete (3 bytes"},
       {}},
      {"trigger 255",
       with({"-text", "pt=0xff"}),
       "ab\xff"
       "cd",
       "abPINGcd",
       {"Polling printer @ offset 2\n"},
       {}},
      {"poll wins over delay",
       with({"pt=~", "dd=~"}),
       "a~b",
       "aPINGb",
       {"Polling printer @ offset 1\n"},
       {"Delay trigger"}},
  };
  // The printer says x x O y O before the K of its answer.
  run_rows(GetParam(), address(31, GetParam()),
           {"--poll-string=PING", "--poll-answer=K", "--poll-junk=xxOyO"}, rows);
}

TEST_P(Stream, UnansweredPollIsSentAgain) {
  std::vector<std::string> snooze;
  if (!GetParam().sockets) snooze.push_back("hh:mm:ss snoozing...\n");
  std::vector<Row> rows = {
      {"first poll ignored",
       {"pt=0x01", "ps=PING", "pr=OK"},
       "ab\x01"
       "cd",
       "abPINGPINGcd",
       [&] {
         std::vector<std::string> l{"hh:mm:ss Polling printer @ offset 2\n"};
         l.insert(l.end(), snooze.begin(), snooze.end());
         l.push_back("Transfer complete (4 bytes");
         return l;
       }(),
       {"poll failed"}},
  };
  run_rows(GetParam(), address(32, GetParam()),
           {"--poll-string=PING", "--poll-answer=OK", "--poll-ignore=1"}, rows);
}

TEST_P(Stream, FailedPollWithoutAttemptsLeftEndsTheJob) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string end;  // the end of the log
  } cases[] = {
      {"before the data",
       {"pi=-2"},
       "abcd",
       "hh:mm:ss Connection Established\n"
       "hh:mm:ss Polling printer\n"
       "<drained>"
       "hh:mm:ss FATAL ERROR -  poll failed\n"
       "hh:mm:ss FATAL ERROR -  printer poll failed\n"},
      {"at the trigger",
       {"pt=0x01"},
       "ab\x01"
       "cd",
       "hh:mm:ss Polling printer @ offset 2\n"
       "<drained>"
       "hh:mm:ss FATAL ERROR -  poll failed\n"
       "hh:mm:ss FATAL ERROR -  printer poll failed\n"},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string addr = address(33, GetParam(), slot++);
    KorRoot root;
    Korsim sim;
    // The first connection is reset, which uses up the one attempt; the
    // second is dropped at the poll.
    ASSERT_TRUE(start_korsim(sim, root, addr, {"--refuse=1", "--poll-string=PING", "--poll-drop"}));
    root.printcap(entry(addr, "_p=9100:"));
    std::vector<std::string> args{"lp1", "j1", "-q", "retry=0", "cd=1", "ps=PING", "pr=OK"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Korsend run(root, GetParam(), args, root.file("job", c.input));
    EXPECT_EQ(run.wait(), 1);
    std::string log = normalized(run.log());
    // The reset mostly fails the stability read; on a busy machine the
    // connect itself may see it.
    EXPECT_EQ(count_of(log, " Stability read failed. errno = ") +
                  count_of(log, " Connect failed. errno = 104."),
              1)
        << log;
    // The poll first reads away what the printer said before it, until a
    // read times out; the TLI build logs that time-out.
    std::string end = std::regex_replace(c.end, std::regex("<drained>"),
                                         GetParam().sockets ? "" : "hh:mm:ss snoozing...\n");
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
  }
}

TEST_P(Stream, PollIntervalDecidesWhenThePrinterIsPolled) {
  const std::string polled = "hh:mm:ss Polling printer\n";
  std::vector<Row> rows = {
      {"negative: before the data", {"pi=-2"}, "data", "PINGdata", {polled, "Sending Data"}, {}},
      {"positive: after the data", {"pi=2"}, "data", "dataPING", {}, {polled}},
      {"none: no poll", {}, "data", "data", {}, {polled}},
      {"delay trigger makes 0 into 2: after", {"dd=~"}, "data", "dataPING", {}, {polled}},
      {"delay trigger makes it positive: before and after",
       {"dd=~", "pi=-2"},
       "data",
       "PINGdataPING",
       {polled},
       {}},
      {"poll trigger: only at the trigger",
       {"pt=0x01", "pi=-2"},
       "da\x01ta",
       "daPINGta",
       {"Polling printer @ offset 2\n"},
       {polled}},
  };
  for (Row& r : rows) {
    r.args.push_back("ps=PING");
    r.args.push_back("pr=OK");
  }
  run_rows(GetParam(), address(34, GetParam()), {"--poll-string=PING", "--poll-answer=OK"}, rows);
}

INSTANTIATE_TEST_SUITE_P(Builds, Stream, testing::ValuesIn(builds), build_name);

}  // namespace
}  // namespace delivery
