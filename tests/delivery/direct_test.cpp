// Direct mode ("-q") against korsim's printer data ports: refused and
// dropped connections, the stability read, the completion check.
#include "delivery.h"

namespace delivery {
namespace {

class Direct : public testing::TestWithParam<Build> {};

TEST_P(Direct, DeliversToTheDataPort) {
  const std::string addr = address(20, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld"}, root.file("job", "one\ntwo\n"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(stored(sim), "one\n\rtwo\n\r");
  std::string log =
      std::string(GetParam().sockets ? "TCP/IP INTERFACE=SOCKETS\n" : "TCP/IP INTERFACE=TLI\n") +
      "hh:mm:ss Printer Name is lp=lp1\n"
      "         Printcap file: " +
      root.path +
      "/etc/printcap\n"
      "         Printcap position 0\n"
      "         Queuing disabled. Connect delay 0.\n"
      "         Log disposal disabled\n"
      "         Data output in text mode\n"
      "         Max Retries: 39.\n"
      "         Connecting to Server: " +
      addr +
      ", Port: 9100\n"
      "hh:mm:ss Connection Established\n"
      "hh:mm:ss Sending Data...\n"
      " control file: \n"
      "hh:mm:ss Transfer complete (10 bytes in s seconds)\n"
      "hh:mm:ss Remote print complete\n";
  EXPECT_EQ(normalized(run.log()), log);
}

TEST_P(Direct, RefusedConnectsAreRetriedOnTheScheduleUntilTheLimit) {
  const std::string addr = address(21, GetParam());  // nobody listens here
  KorRoot root;
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "retry=1"}, root.file("job", "data"));
  EXPECT_EQ(run.wait(), 1);
  std::string log = normalized(run.log());
  const std::string end =
      "         Connecting to Server: " + addr +
      ", Port: 9100\n"
      "hh:mm:ss Connect failed. errno = 111.\n"
      "hh:mm:ss Connect failed. errno = 111.\n"
      "hh:mm:ss Connect failed. errno = 111.\n"
      "hh:mm:ss FATAL ERROR -  can't connect to the printer. retries exhausted\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
  // Pauses of 1 and then 2 seconds lie between the three tries.
  std::vector<int> at = stamps_of(run.log(), "Connect failed");
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 1);
  EXPECT_GE(at[2] - at[1], 2);
}

TEST_P(Direct, ConnectsOnceThePrinterListens) {
  const std::string addr = address(22, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr, {"--refuse-secs=1.5"}));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", "retry=3"}, root.file("job", "data"));
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(stored(sim), "data");
  std::string log = run.log();
  EXPECT_GE(count_of(log, " Connect failed. errno = 111.\n"), 1) << log;
}

TEST_P(Direct, StabilityReadTakesOnlyAConnectionThatStaysUp) {
  struct Case {
    const char* what;
    std::vector<std::string> korsim;
    const char* delay;
    int failures;  // connections that die before the job goes
  } cases[] = {
      {"reset at once twice", {"--refuse=2"}, "cd=1", 2},
      {"dropped after half a second", {"--drop-after-secs=0.5", "--drop-conns=1"}, "cd=2", 1},
      {"greeting ends the read at once", {"--data-greeting=HELLO"}, "cd=30", 0},
  };
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string addr = address(23, GetParam(), slot++);
    KorRoot root;
    Korsim sim;
    ASSERT_TRUE(start_korsim(sim, root, addr, c.korsim));
    root.printcap(entry(addr, "_p=9100:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", c.delay}, root.file("job", "data"));
    EXPECT_EQ(run.wait(), 0);
    std::string log = run.log();
    // A connection reset at once mostly fails the stability read; on a busy
    // machine the connect itself may see the reset.
    EXPECT_EQ(count_of(log, " Stability read failed. errno = ") +
                  count_of(log, " Connect failed. errno = 104."),
              c.failures)
        << log;
    std::string data;
    for (int i = 0; i <= c.failures && data != "data"; ++i) data = stored(sim);
    EXPECT_EQ(data, "data") << sim.events();
  }
}

TEST_P(Direct, CompletionCheckConnectsOnceMore) {
  const std::string addr = address(24, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr));
  root.printcap(entry(addr, "_p=9100:"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", "-tc"}, root.file("job", "data"));
  EXPECT_EQ(run.wait(), 0);
  std::string first = stored(sim), second = stored(sim);
  // The job's connection may end after the check's in the TLI build, where it
  // lasts as long as the process.
  EXPECT_TRUE((first == "data" && second.empty()) || (first.empty() && second == "data"))
      << sim.events();
  std::string log = normalized(run.log());
  EXPECT_NE(log.find("         Verification of completed transfer requested\n"), std::string::npos)
      << log;
  const std::string end =
      "hh:mm:ss Transfer complete (4 bytes in s seconds)\n"
      "hh:mm:ss Attempting completion check connection\n"
      "hh:mm:ss Remote print complete\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
}

TEST_P(Direct, NoServerPortMeansNoConnection) {
  const std::string addr = address(25, GetParam());
  KorRoot root;
  root.printcap(entry(addr));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q"}, root.file("job", "data"));
  EXPECT_EQ(run.wait(), 1);
  std::string log = normalized(run.log());
  const std::string end = "         Connecting to Server: " + addr +
                          ", Port: 0\n"
                          "hh:mm:ss FATAL ERROR -  no TCP port specified\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
}

// The log of a run whose printer name had to be looked up as a host name:
// the sockets build found addr and connected to its port; the TLI builds
// look up no names and give up.
void expect_looked_up(const Korsend& run, bool sockets, const std::string& name,
                      const std::string& addr, const std::string& port) {
  std::string log = normalized(run.log());
  if (sockets) {
    EXPECT_NE(log.find("         Printer name " + name + " resolved by system call\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("         Connecting to Server: " + addr + ", Port: " + port + "\n"),
              std::string::npos)
        << log;
  } else {
    EXPECT_TRUE(ends_with(
        log, "hh:mm:ss FATAL ERROR -  could not resolve printer name and no IP in printcap\n"))
        << log;
  }
}

// An entry without "_n=": the printer's own name is looked up as a host
// name, where the transport can look names up (here the name is the
// printer's dotted address, which needs no name service).
TEST_P(Direct, PrinterNameIsLookedUpWithoutAnAddressInThePrintcap) {
  const std::string addr = address(26, GetParam());
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr));
  root.printcap(addr + "|test printer:\\\n\t:lp=" + addr + ":_p=9100:\n");
  Korsend run(root, GetParam(), {addr, "j1", "-q", "-ld"}, root.file("job", "data"));
  EXPECT_EQ(run.wait(), GetParam().sockets ? 0 : 2);
  if (GetParam().sockets) {
    EXPECT_EQ(stored(sim), "data");
  }
  expect_looked_up(run, GetParam().sockets, addr, addr, "9100");
}

// The same with a name from the hosts file, "localhost", which the host's
// name service finds.
TEST_P(Direct, PrinterNameFromTheHostsFileIsLookedUp) {
  // A port of our own on 127.0.0.1, which "localhost" stands for.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  KorRoot root;
  root.printcap("localhost|test printer:\\\n\t:lp=localhost:_p=" + port + ":\n");
  Korsend run(root, GetParam(), {"localhost", "j1", "-q", "-ld"}, root.file("job", "data"));
  if (GetParam().sockets) {
    ASSERT_TRUE(readable(listener, 10000));
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_to_end(conn), "data");
    close(conn);
  }
  EXPECT_EQ(run.wait(), GetParam().sockets ? 0 : 2);
  expect_looked_up(run, GetParam().sockets, "localhost", "127.0.0.1", port);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Builds, Direct, testing::ValuesIn(builds), build_name);

}  // namespace
}  // namespace delivery
