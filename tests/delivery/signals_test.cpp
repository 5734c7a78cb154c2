// The termination signal before and after the connection, a printer that
// drops the connection in the middle of a job, and korsim's strangers.
#include <algorithm>
#include <fstream>

#include "delivery.h"

namespace delivery {
namespace {

class Signals : public testing::TestWithParam<Build> {};

TEST_P(Signals, TerminationBeforeTheConnectionEndsTheRunAndRemovesTemporaryFiles) {
  const std::string fatal = "hh:mm:ss FATAL ERROR -  Received SIGTERM signal.\n";
  {
    SCOPED_TRACE("waiting for the call-back of a server that stays silent");
    const std::string addr = address(40, GetParam());
    QueuePeer peer(addr);
    ASSERT_TRUE(peer.bound());
    KorRoot root;
    root.printcap(entry(addr, "_p=9100:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "filter=cat"}, root.file("job", "data"));
    ASSERT_EQ(peer.receive().size(), 62u);
    peer.answer(0x40);
    ASSERT_TRUE(run.wait_log("Job queued successfully\n")) << run.log();
    const std::string filtered = run.log_path().substr(0, run.log_path().size() - 4) + ".tmp";
    EXPECT_EQ(read_text(filtered), "data");
    run.send(SIGTERM);
    EXPECT_EQ(run.wait(), 2);
    EXPECT_NE(access(filtered.c_str(), F_OK), 0);
    std::string log = normalized(run.log());
    EXPECT_TRUE(ends_with(log, fatal)) << log;
  }
  {
    SCOPED_TRACE("pausing between refused connects");
    const std::string addr = address(40, GetParam(), 1);  // nobody listens here
    KorRoot root;
    root.printcap(entry(addr, "_p=9100:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "-q", "retry=5"}, root.file("job", "data"));
    ASSERT_TRUE(run.wait_log("Connect failed")) << run.log();
    run.send(SIGTERM);
    EXPECT_EQ(run.wait(), 2);
    std::string log = normalized(run.log());
    EXPECT_TRUE(ends_with(log, fatal)) << log;
  }
}

TEST_P(Signals, TerminationAfterTheConnectionHasNoEffect) {
  const std::string addr = address(41, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(
      start_korsim(sim, root, addr, {"--poll-string=PING", "--poll-answer=OK", "--poll-delay=2"}));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", "pi=-3", "ps=PING", "pr=OK"},
              root.file("job", "data"));
  // The sender now waits for the answer to its poll, past "Connection
  // Established".
  ASSERT_NE(sim.wait_line(": poll 1 at byte"), "") << sim.events();
  run.send(SIGTERM);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(stored(sim), "PINGdata");
  std::string log = run.log();
  EXPECT_EQ(log.find("SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find(" Remote print complete\n"), std::string::npos) << log;
}

// The end of the log of a run whose printer went away in the middle of the
// data. In the sockets build the broken-connection signal ends the run when
// the printer closed its side first; when the write learns of the break from
// a reset alone, the write failure does.
// Each fatal line is followed by the system's reason, for the adapters.
void expect_dropped(const Build& build, const std::string& log, bool closed_first) {
  const std::string signalled =
      "hh:mm:ss FATAL ERROR -  circuit apparently dropped\n"
      "         write to the print server failed: Broken pipe\n";
  const std::regex failed_write(
      "hh:mm:ss FATAL ERROR -  write failed\n"
      "         write to the print server failed: (Broken pipe|Connection reset by peer)\n$");
  if (build.sockets && closed_first) {
    EXPECT_TRUE(ends_with(log, signalled)) << log;
  } else if (build.sockets) {
    EXPECT_TRUE(ends_with(log, signalled) || std::regex_search(log, failed_write)) << log;
  } else {
    EXPECT_TRUE(std::regex_search(
        log, std::regex("hh:mm:ss t_snd failed, \\d+ \\d+\nhh:mm:ss FATAL ERROR -  write failed\n"
                        "         write to the print server failed: Broken pipe\n$")))
        << log;
  }
}

// A job the host's buffers cannot take whole: the sender is still sending
// when the printer goes away, however fast it is. The send buffer can grow to
// the third value of tcp_wmem.
size_t more_than_the_buffers_hold() {
  size_t most = 4 << 20;
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, start = 0, high = 0;
  if (wmem >> low >> start >> high) most = std::max(most, high);
  return 4 * most;
}

TEST_P(Signals, PrinterDroppingTheConnectionMidJobEndsWithOne) {
  const std::string big(more_than_the_buffers_hold(), 'x');
  {
    SCOPED_TRACE("direct");
    const std::string addr = address(42, GetParam());
    KorRoot root;
    Korsim sim;
    ASSERT_TRUE(start_korsim(sim, root, addr, {"--drop-after-bytes=65536"}));
    root.printcap(entry(addr, "_p=9100:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-text"}, root.file("job", big));
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.signal(), 0);
    expect_dropped(GetParam(), normalized(run.log()), false);
  }
  {
    SCOPED_TRACE("queued");
    const std::string addr = address(42, GetParam(), 1);
    QueuePeer peer(addr);
    ASSERT_TRUE(peer.bound());
    KorRoot root;
    root.printcap(entry(addr, "_p=9100:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "-text"}, root.file("job", big));
    std::string request = peer.receive();
    ASSERT_EQ(request.size(), 62u);
    peer.answer(0x40);
    int fd = peer.call_back(request);
    ASSERT_GE(fd, 0);
    char b[65536];
    ASSERT_GT(read(fd, b, sizeof b), 0);
    shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(fd);  // with bytes unread
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.signal(), 0);
    expect_dropped(GetParam(), normalized(run.log()), true);
  }
}

TEST_P(Signals, KorsimStrangersNeverGetTheJob) {
  const std::string addr = address(43, GetParam());
  const std::string stranger = address(43, GetParam(), 1);
  KorRoot root;
  Korsim sim;
  // The sockets build listens only once the job is queued; the delay keeps
  // korsim's calls from coming before that.
  ASSERT_TRUE(sim.start({"--addr=" + addr, "--out=" + root.out(), "--queue",
                         "--callback-stranger=" + stranger, "--report-stranger=" + stranger,
                         "--queue-progress=1", "--queue-progress-every=0.1", "--queue-delay=0.5"}));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-ld"}, root.file("job", "secret"));
  EXPECT_EQ(run.wait(), 0);
  std::string data;
  for (int i = 0; i < 2 && data != "secret"; ++i) data = stored(sim);
  EXPECT_EQ(data, "secret") << sim.events();
  std::string log = run.log();
  EXPECT_NE(log.find(" Refused call from " + stranger + ": not the print server\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("deleted"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Builds, Signals, testing::ValuesIn(builds), build_name);

}  // namespace
}  // namespace delivery
