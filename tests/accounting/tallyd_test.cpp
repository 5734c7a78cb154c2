// tallyd from the outside: records sent from loopback peers, the blocks in
// the accounting file, the acknowledgements, signals, restarts and a disk
// that refuses writes. Every test here holds the port 3010 lock.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "support.h"

using namespace acct_test;

namespace {

const std::string tallyd = TALLYD_EXE;
const std::string korsim = KORSIM_EXE;
constexpr unsigned port = 3010;
// tallyd binds port 3010 on every address, so any loopback address reaches it. The peers use other
// 127.0.3.x addresses.
const sockaddr_in collector_addr = inet("127.0.3.1", port);

// Runs tallyd as a child process with a fresh KOR_ROOT for each test. pids_ holds the children
// that still have to be killed and reaped; a test that has already reaped one must take it out of
// the list.
class Collector : public ::testing::Test {
 protected:
  // SIGKILL is needed because tallyd ignores SIGTERM. Waiting for the child as well makes sure it
  // is gone and its port is free before the next test starts another.
  void TearDown() override {
    for (pid_t p : pids_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  // Starts tallyd and waits until its socket is bound.
  pid_t start(rlim_t file_size = RLIM_INFINITY, std::vector<std::string> env = {}) {
    pid_t pid =
        spawn(tallyd, {}, {root_.dir, root_.path("/out"), root_.path("/err"), file_size, env});
    pids_.push_back(pid);
    // A datagram sent before the bind would be lost, so callers may send only after this wait. It
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(eventually([&] { return bound_udp(pid, port); })) << read_file(root_.path("/err"));
    return pid;
  }
  // Kills without warning, so what a test finds afterwards had to reach the files without an
  // orderly shutdown. The pid is then dropped, or TearDown would signal a number the system may
  // have given to another process.
  void stop(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pids_.erase(std::find(pids_.begin(), pids_.end(), pid));
  }
  // Sends a record and returns the answer ("" when none came).
  std::string exchange(const UdpPeer& peer, const std::string& record,
                       sockaddr_in* from = nullptr) {
    // The wait for an answer is the default 5 seconds of receive. An empty result thus means
    // silence, since a real acknowledgement has 12 bytes.
    EXPECT_TRUE(peer.send_to(record, collector_addr));
    std::string ack;
    if (!peer.receive(ack, from)) return "";
    return ack;
  }
  std::string log() { return read_file(root_.collector_log()); }
  bool log_has(const std::string& text) {
    // Reads the file again on each try, because tallyd writes its lines at a time of its own
    // choosing.
    return eventually([&] { return log().find(text) != std::string::npos; });
  }

  TempRoot root_;
  std::vector<pid_t> pids_;
};

// The block the collector should store for a datagram: 600 bytes are cut to 512, and 300 bytes
// gain 212 zeros.
std::string padded(const std::string& dgram) {
  std::string b = dgram.substr(0, 512);
  b.resize(512, '\0');
  return b;
}

TEST_F(Collector, StoresEachDatagramAsABlockAndAcknowledgesIt) {
  struct Case {
    const char* name;
    std::string dgram;
  } cases[] = {
      {"short", counting(300, 1)},
      {"full", counting(512, 1)},
      {"over-long", counting(600, 0x80)},
      {"empty", ""},
      {"shorter than the key", counting(9, 0xF0)},
      {"worked example", worked_example().bytes()},
  };
  start();
  UdpPeer peer("127.0.3.2");
  ASSERT_GE(peer.fd, 0);
  std::string file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_in from{};
    std::string ack = exchange(peer, c.dgram, &from);
    // ack_of fills short records with zeros as well. The nine bytes F0-F8 must give F0 F1 F2 00 F6
    // F7 F8 and five zeros, and the empty datagram twelve zeros.
    EXPECT_EQ(ack, ack_of(c.dgram));
    EXPECT_EQ(ntohs(from.sin_port), port);
    file += padded(c.dgram);
    // Read straight after the answer and without waiting, so the block must already be in the file
    // when the acknowledgement arrives.
    EXPECT_EQ(read_file(root_.accounting()), file);
  }
  const unsigned char want[] = {0x01, 0x02, 0x03, 0x00, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  EXPECT_EQ(exchange(peer, counting(300, 1)), std::string(want, want + 12));
  // The log's lines wait in its buffer until something goes wrong.
  EXPECT_EQ(log(), "");
}

TEST_F(Collector, TerminationSignalIsIgnored) {
  pid_t pid = start();
  UdpPeer peer("127.0.3.3");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  std::string rec = counting(512, 5);
  // A full exchange after the signals shows that the process still does its work, not merely that
  // it exists.
  EXPECT_EQ(exchange(peer, rec), ack_of(rec));
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(read_file(root_.accounting()), rec);
}

TEST_F(Collector, InterruptStopsItEvenWhenStartedWithItIgnored) {
  // A shell script's "tallyd &" starts it with SIGINT and SIGQUIT ignored.
  pid_t pid =
      spawn(tallyd, {}, {root_.dir, "", root_.path("/err"), RLIM_INFINITY, {}, {SIGINT, SIGQUIT}});
  pids_.push_back(pid);
  ASSERT_TRUE(eventually([&] { return bound_udp(pid, port); }));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = wait_for(pid, 5000);
  ASSERT_NE(status, -1) << "tallyd did not stop";
  // wait_for has reaped the child, so its pid must go. This stands after the check above so that a
  // tallyd that did not stop is still killed by TearDown.
  pids_.pop_back();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST_F(Collector, SecondStartCannotBindAndStops) {
  pid_t first = start();
  UdpPeer peer("127.0.3.4");
  std::string a = counting(512, 1);
  ASSERT_EQ(exchange(peer, a), ack_of(a));

  // Uses the same root as the first, so both share one log and one accounting file. It is expected
  // to end by itself and is therefore not put in pids_.
  pid_t second = spawn(tallyd, {}, {root_.dir, "", root_.path("/err2")});
  int status = wait_for(second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // regex_match has to cover the whole log, so an extra line from either process would fail. The
  // 0[01] allows for the clock moving on by a second during the start.
  EXPECT_TRUE(std::regex_match(log(), std::regex("Accounting log Established\n"
                                                 "00:00:0[01] Accounting log Established\n"
                                                 "00:00:0[01] FATAL ERROR -  server: can't bind "
                                                 "local address\n")))
      << log();
  EXPECT_NE(read_file(root_.path("/err2")).find("can't bind UDP port 3010"), std::string::npos);

  // The first goes on, and the accounting file was not touched.
  std::string b = counting(512, 2);
  EXPECT_EQ(exchange(peer, b), ack_of(b));
  EXPECT_EQ(read_file(root_.accounting()), a + b);
  EXPECT_TRUE(running(first));
}

TEST_F(Collector, RestartTruncatesTheLogButNeverTheAccountingFile) {
  pid_t pid = start();
  UdpPeer peer("127.0.3.5");
  std::string a = counting(512, 1), b = counting(200, 2), c = counting(512, 3);
  ASSERT_EQ(exchange(peer, a), ack_of(a));
  ASSERT_EQ(exchange(peer, b), ack_of(b));
  stop(pid);
  // The killed run left its buffered lines unwritten, so text is planted here to make the
  // truncation visible.
  write_file(root_.collector_log(), "lines of an earlier run\n");

  start();
  EXPECT_EQ(log(), "");
  EXPECT_EQ(read_file(root_.accounting()), a + padded(b));
  ASSERT_EQ(exchange(peer, c), ack_of(c));
  EXPECT_EQ(read_file(root_.accounting()), a + padded(b) + c);
}

TEST_F(Collector, SeveralSendersAtOnceAllStoredNoneTwiceUnlessSentTwice) {
  start();
  constexpr int senders = 6, records = 25;
  // Counts each send, because a record that was sent again may rightly be stored more than once.
  // The counts are the upper limit checked after the threads have joined.
  std::atomic<int> sends[senders][records] = {};
  std::atomic<int> unacked{0};
  auto record = [](int s, int r) {
    RawRecord rec;
    // The first field is different for each pair because r stays below 100. Sender 2, record 7
    // gets 207 and a length of 100 + 70 = 170 bytes, long enough to keep the fields set here.
    rec.u16(0, static_cast<unsigned>(s * 100 + r)).u8(2, s).text(6, 6, "S" + std::to_string(s));
    rec.u8(12, r).u8(13, s).text(14, 32, "sender " + std::to_string(s));
    return rec.bytes().substr(0, 100 + 10 * r);  // lengths differ too
  };
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      std::string addr = "127.0.3." + std::to_string(10 + s);
      UdpPeer peer(addr.c_str());
      for (int r = 0; r < records; ++r) {
        std::string rec = record(s, r), want = ack_of(rec), ack;
        bool acked = false;
        // A server sends again when no acknowledgement comes in time.
        for (int attempt = 0; attempt < 5 && !acked; ++attempt) {
          ++sends[s][r];
          peer.send_to(rec, collector_addr);
          while (!acked && peer.receive(ack, nullptr, 3000)) acked = ack == want;
        }
        if (!acked) ++unacked;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unacked, 0);

  std::string file = read_file(root_.accounting());
  // The loop below cuts the file every 512 bytes, which makes sense only if it consists of whole
  // blocks.
  ASSERT_EQ(file.size() % 512, 0u);
  std::map<std::string, int> stored;
  for (size_t at = 0; at < file.size(); at += 512) ++stored[file.substr(at, 512)];
  size_t total = 0;
  for (int s = 0; s < senders; ++s)
    for (int r = 0; r < records; ++r) {
      // A record that is missing from the map gives 0 here and fails the next check.
      int n = stored[padded(record(s, r))];
      EXPECT_GE(n, 1) << s << "/" << r;
      EXPECT_LE(n, sends[s][r].load()) << s << "/" << r;
      total += static_cast<size_t>(n);
    }
  // Every block is one of the records sent, whole.
  EXPECT_EQ(total, file.size() / 512);
}

// The record a load test's sender s sends as its r-th: bytes 0-2 and 6-13,
// which come back in the acknowledgement, name both.
std::string load_record(int s, int r) {
  RawRecord rec;
  rec.u16(0, static_cast<unsigned>(r)).u8(2, s).text(6, 6, "L" + std::to_string(r % 100000));
  rec.u8(12, r >> 8).u8(13, s).text(14, 32, "load " + std::to_string(s));
  return rec.bytes();
}

TEST_F(Collector, RecordsThatArriveTogetherAreStoredAndAcknowledgedInTheirOrder) {
  start();
  UdpPeer peer("127.0.3.20");
  ASSERT_GE(peer.fd, 0);
  // A burst sent without waiting: the collector takes what is waiting as one
  // batch, and what comes back and what is stored keep the order sent.
  constexpr int burst = 40;
  std::string want_file;
  for (int r = 0; r < burst; ++r) {
    std::string rec = load_record(1, r).substr(0, 20 + 12 * r);
    ASSERT_TRUE(peer.send_to(rec, collector_addr));
    want_file += padded(rec);
  }
  for (int r = 0; r < burst; ++r) {
    std::string ack;
    ASSERT_TRUE(peer.receive(ack)) << r;
    EXPECT_EQ(ack, ack_of(load_record(1, r).substr(0, 20 + 12 * r))) << r;
  }
  EXPECT_EQ(read_file(root_.accounting()), want_file);
}

TEST_F(Collector, KilledUnderLoadKeepsEveryAcknowledgedRecord) {
  // Senders that each send a record and wait for its acknowledgement, while
  // the collector is killed at once, again and again; every record it
  // acknowledged must be in the file as a whole block, and every block must
  // be one that was sent.
  constexpr int senders = 8, kills = 4;
  std::set<std::string> sent, acked;
  std::mutex m;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(k);
    pid_t pid = start();
    std::atomic<int> acks{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        std::string addr = "127.0.3." + std::to_string(30 + s);
        UdpPeer peer(addr.c_str());
        for (int r = 0;; ++r) {
          std::string rec = load_record(s, k * 10000 + r), ack;
          {
            std::lock_guard<std::mutex> l(m);
            sent.insert(rec);
          }
          // No answer in time: the collector is gone.
          if (!peer.send_to(rec, collector_addr) || !peer.receive(ack, nullptr, 500)) return;
          if (ack != ack_of(rec)) continue;
          std::lock_guard<std::mutex> l(m);
          acked.insert(rec);
          ++acks;
        }
      });
    }
    // Killed after a different share of work each time.
    EXPECT_TRUE(eventually([&] { return acks >= 100 + 150 * k; }));
    kill(pid, SIGKILL);
    for (std::thread& t : threads) t.join();
    stop(pid);
  }
  std::string file = read_file(root_.accounting());
  ASSERT_EQ(file.size() % 512, 0u);
  std::set<std::string> stored;
  for (size_t at = 0; at < file.size(); at += 512) {
    std::string block = file.substr(at, 512);
    EXPECT_TRUE(sent.count(block)) << "block " << at / 512 << " was never sent";
    stored.insert(block);
  }
  ASSERT_FALSE(acked.empty());
  for (const std::string& rec : acked)
    EXPECT_TRUE(stored.count(rec)) << "an acknowledged record is lost";
}

TEST_F(Collector, AccountingFileThatCannotBeOpenedGetsNoAcknowledgement) {
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"a directory", "can't open accounting file %s: Is a directory"},
  };
  start();
  UdpPeer peer("127.0.3.6");
  std::string stored;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root_.accounting();
    std::string kept = read_file(path);
    rename(path.c_str(), root_.path("/kept").c_str());
    mkdir(path.c_str(), 0755);

    std::string refused = counting(512, 10 + n++);
    // The answer is not checked at once. An acknowledgement sent by mistake would wait in the
    // peer's socket and be taken for the resend's answer further down.
    ASSERT_TRUE(peer.send_to(refused, collector_addr));
    char line[512];
    snprintf(line, sizeof line, c.reason, path.c_str());
    // Waiting for this line also fixes the order: the refused record has been dealt with before
    // the directory is removed, so it cannot be stored after all.
    EXPECT_TRUE(
        log_has(std::string("FATAL ERROR -  qe_echo: ") + line + "; record not acknowledged\n"))
        << log();

    // Once the file can be written again the server's resend is stored, and
    // the first answer that comes is for it: the refused send got none.
    remove_tree(path);
    rename(root_.path("/kept").c_str(), path.c_str());
    std::string ack = exchange(peer, refused);
    EXPECT_EQ(ack, ack_of(refused));
    stored += refused;
    EXPECT_EQ(read_file(path), stored);
  }
}

TEST_F(Collector, FileSizeLimitLeavesOnlyWholeBlocks) {
  struct Case {
    // Two blocks fill 1024 bytes. A limit of 1280 leaves 256 for the third, so its write stops
    // halfway; a limit of 1024 leaves nothing.
    rlim_t limit;
    std::string line;  // after "qe_echo: "
  } cases[] = {
      // Room for half a block more: the half that went in is taken back.
      {1280, "accounting file " + root_.accounting() + " took 256 of 512 bytes"},
      // No room at all.
      {1024, "can't write accounting file " + root_.accounting() + ": File too large"},
  };
  UdpPeer peer("127.0.3.7");
  std::string a = counting(512, 1), b = counting(512, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    pid_t pid = start(c.limit);
    // Only the first case stores a and b. The second starts on the 1024 bytes kept from it, which
    // is already its limit.
    if (!exists(root_.accounting())) {
      ASSERT_EQ(exchange(peer, a), ack_of(a));
      ASSERT_EQ(exchange(peer, b), ack_of(b));
    }
    std::string want = "FATAL ERROR -  qe_echo: " + c.line + "; record not acknowledged\n";
    // The second round needs a second copy of the line, which shows that tallyd goes on after a
    // failed write and that the partial block was taken back, since the same byte count is
    // reported again.
    for (int n = 3; n <= 4; ++n) {
      ASSERT_TRUE(peer.send_to(counting(512, n), collector_addr));
      EXPECT_TRUE(eventually([&] {
        std::string l = log();
        size_t first = l.find(want);
        return n == 3 ? first != std::string::npos
                      : first != std::string::npos && l.find(want, first + 1) != std::string::npos;
      })) << log();
    }
    std::string answer;
    // No wait is given, because the log lines already show that both records were handled.
    EXPECT_FALSE(peer.receive(answer, nullptr, 0));
    EXPECT_EQ(read_file(root_.accounting()), a + b);
    EXPECT_TRUE(running(pid));
    // The limit belongs to the process, and the port must be free, so the next case needs a new
    // tallyd.
    stop(pid);
  }
}

TEST_F(Collector, RecordWhoseFlushFailsIsTakenBackAndNotAcknowledged) {
  // While the flag file exists, tallyd's flushes report an I/O error.
  std::string flag = root_.path("/fail-flush");
  const char* asan = getenv("ASAN_OPTIONS");
  start(RLIM_INFINITY,
        {std::string("LD_PRELOAD=") + FAILING_FLUSH, "KOR_FAIL_FLUSH=" + flag,
         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  UdpPeer peer("127.0.3.9");
  std::string a = counting(512, 1), b = counting(300, 2);
  ASSERT_EQ(exchange(peer, a), ack_of(a));

  write_file(flag, "");
  ASSERT_TRUE(peer.send_to(b, collector_addr));
  EXPECT_TRUE(log_has("FATAL ERROR -  qe_echo: can't flush accounting file " + root_.accounting() +
                      ": Input/output error; record not acknowledged\n"))
      << log();
  std::string answer;
  EXPECT_FALSE(peer.receive(answer, nullptr, 200));
  EXPECT_EQ(read_file(root_.accounting()), a);

  // Once flushes work again the server's resend is stored, and the first
  // answer that comes is for it.
  remove_tree(flag);
  EXPECT_EQ(exchange(peer, b), ack_of(b));
  EXPECT_EQ(read_file(root_.accounting()), a + padded(b));

  // Records that arrive together while flushes fail: none of them is
  // acknowledged and none stays in the file.
  write_file(flag, "");
  for (int r = 0; r < 10; ++r) ASSERT_TRUE(peer.send_to(load_record(2, r), collector_addr));
  EXPECT_TRUE(eventually([&] {
    std::string l = log();
    size_t first = l.find("can't flush accounting file");
    return first != std::string::npos &&
           l.find("can't flush accounting file", first + 1) != std::string::npos;
  })) << log();
  EXPECT_FALSE(peer.receive(answer, nullptr, 300));
  EXPECT_EQ(read_file(root_.accounting()), a + padded(b));
  remove_tree(flag);
}

TEST_F(Collector, LogThatCannotBeCreatedStopsTheStart) {
  // Without its folder the log cannot be created.
  remove_tree(root_.path("/tmp"));
  pid_t pid = spawn(tallyd, {}, {root_.dir, "", root_.path("/err")});
  int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(read_file(root_.path("/err")).find("can't create log " + root_.collector_log()),
            std::string::npos);
  // The accounting file is missing too, so the start ended before anything was created there.
  EXPECT_FALSE(exists(root_.accounting()));
}

TEST_F(Collector, StandInFeedIsStoredAndAcknowledged) {
  start();
  std::string out = root_.path("/korsim.out");
  // Each record is sent with 600 bytes, more than a block holds, so twelve sends must give exactly
  // 12 * 512 bytes.
  pid_t sim = spawn(
      korsim, {"--addr=127.0.3.8", "--acct-host=127.0.3.1", "--acct-count=12", "--acct-size=600"},
      {root_.dir, out, ""});
  int status = wait_for(sim);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
  std::string events = read_file(out);
  EXPECT_NE(events.find("korsim[acct]: done: sent 12, acknowledged 12, resent 0, not "
                        "acknowledged 0\n"),
            std::string::npos)
      << events;
  std::string file = read_file(root_.accounting());
  ASSERT_EQ(file.size(), 12u * 512);
  for (int n = 1; n <= 12; ++n) {
    char key[8];
    snprintf(key, sizeof key, "K%05d", n);
    // The key sits in bytes 6-11 of its block. Record 12 is the block at 512 * 11 = 5632, so its
    // key K00012 starts at 5638.
    EXPECT_EQ(file.substr(512 * (n - 1) + 6, 6), key);
  }

  // A file of records: two whole ones and a short tail, one datagram each.
  std::string records = counting(512, 1) + counting(512, 2) + counting(100, 3);
  write_file(root_.path("/records"), records);
  sim =
      spawn(korsim,
            {"--addr=127.0.3.8", "--acct-host=127.0.3.1", "--acct-file=" + root_.path("/records")},
            {root_.dir, out, ""});
  status = wait_for(sim);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
  // Only what follows the first twelve blocks is compared. The tail of 100 bytes became a block of
  // its own with 412 zeros.
  EXPECT_EQ(read_file(root_.accounting()).substr(12 * 512), records + std::string(412, '\0'));
}

// Names planted before the start: the file behind each keeps every byte,
// tallyd says why on standard error (and in its log, when it has one), exits
// with 1 and never answers a record.
TEST_F(Collector, PlantedNamesStopTheStart) {
  using kor_test::Plant;
  struct Case {
    const char* name;
    bool at_log;  // planted at the log, else at the accounting file
    Plant plant;
    const char* refused;
  } cases[] = {
      {"link at the log", true, Plant::symbolic_link, "a symbolic link"},
      {"second name at the log", true, Plant::second_name, "a file with more than one name"},
      {"another user's log", true, Plant::foreign_file, "a file of another user"},
      {"link at the accounting file", false, Plant::symbolic_link, "a symbolic link"},
  };
  UdpPeer peer("127.0.3.20");
  std::string victim = root_.path("/victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are cleared because a case may leave a planted file, a link or tallyd's own log
    // behind. The victim is then written anew, so each case starts from the same bytes.
    remove_tree(root_.collector_log());
    remove_tree(root_.accounting());
    write_file(victim, "precious\n");
    std::string planted = c.at_log ? root_.collector_log() : root_.accounting();
    if (!kor_test::plant(planted, victim, c.plant)) {
      EXPECT_EQ(c.plant, Plant::foreign_file);  // only root can give a file away
      continue;
    }

    pid_t pid = spawn(tallyd, {}, {root_.dir, "", root_.path("/err")});
    int status = wait_for(pid, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(victim), "precious\n");
    // Reading through the planted name as well shows that tallyd did not put a new file in its
    // place.
    EXPECT_EQ(read_file(planted), "precious\n");
    std::string what = c.at_log ? "refused log " : "refused accounting file ";
    EXPECT_NE(
        read_file(root_.path("/err")).find("tallyd: " + what + planted + ": " + c.refused + "\n"),
        std::string::npos)
        << read_file(root_.path("/err"));
    // The log is opened before the accounting file is checked, so only this case has a log that
    // can carry the reason. When the log itself is refused, standard error is the only place for
    // it.
    if (!c.at_log) {
      EXPECT_TRUE(std::regex_match(log(), std::regex("Accounting log Established\n"
                                                     "00:00:0[01] Accounting log Established\n"
                                                     "00:00:0[01] FATAL ERROR -  server: refused "
                                                     "accounting file .*: a symbolic link; not "
                                                     "started\n")))
          << log();
    }
    std::string answer;
    // Sending succeeds even with nobody on the port, because UDP does not report delivery. The
    // silence afterwards is the real check.
    ASSERT_TRUE(peer.send_to(counting(512, 1), collector_addr));
    EXPECT_FALSE(peer.receive(answer, nullptr, 200));
  }
}

// A link put in the accounting file's place while tallyd runs: the record
// that meets it is neither stored nor answered, the file behind the link is
// unchanged, and tallyd stops with 1 rather than refuse every later record.
TEST_F(Collector, LinkPlantedWhileRunningIsRefusedAndNothingAcknowledged) {
  pid_t pid = start();
  UdpPeer peer("127.0.3.21");
  std::string a = counting(512, 1);
  ASSERT_EQ(exchange(peer, a), ack_of(a));
  std::string kept = root_.path("/kept"), victim = root_.path("/victim");
  // The real file is moved aside, not deleted, so that its content can still be compared at the
  // end.
  ASSERT_EQ(rename(root_.accounting().c_str(), kept.c_str()), 0);
  write_file(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), root_.accounting().c_str()), 0);

  std::string answer;
  ASSERT_TRUE(peer.send_to(counting(512, 2), collector_addr));
  EXPECT_FALSE(peer.receive(answer, nullptr, 500));
  int status = wait_for(pid, 5000);
  // The only child has been reaped by wait_for, so TearDown must not signal its pid.
  pids_.clear();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(victim), "precious\n");
  // A tallyd that kept the file open between records would have added the second one here, behind
  // the new name.
  EXPECT_EQ(read_file(kept), a);
  EXPECT_NE(log().find("FATAL ERROR -  qe_echo: refused accounting file " + root_.accounting() +
                       ": a symbolic link; record not acknowledged\n"),
            std::string::npos)
      << log();
  EXPECT_NE(
      read_file(root_.path("/err"))
          .find("tallyd: refused accounting file " + root_.accounting() + ": a symbolic link\n"),
      std::string::npos);
}

}  // namespace
