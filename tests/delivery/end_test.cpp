// The end of a data connection: a job counts as sent only once the print
// server has taken every byte. korsim plays a server that stops, resets,
// closes or holds the connection at chosen points; each run's exit status
// and the end of its log tell what the spooler learns.
#include "delivery.h"

namespace delivery {
namespace {

// The builds that share this end: both korsend transports and qensend.
const Build ending_builds[] = {builds[0], builds[1], {"qensend", QENSEND_PATH, false}};

// Each build plays on its own case number (qensend beside the TLI build's),
// each test on its own slot.
std::string address_of(const Build& b, int slot) {
  return address(std::string(b.name) == "qensend" ? 51 : 50, b, slot);
}

class Ending : public testing::TestWithParam<Build> {};

// What a run that did not deliver ends with: a fatal line about the data
// connection, then the system's reason on a line of its own.
const std::string fatal_then_reason =
    "hh:mm:ss FATAL ERROR -  (write failed|circuit apparently dropped|connection failed before "
    "the print server took every byte)\n"
    "         write to the print server failed: (Connection reset by peer|Broken pipe)\n$";

TEST_P(Ending, TheJobIsSentOnlyWhenThePrintServerTookEveryByte) {
  const std::string data = pattern(100000);  // sent in binary mode, as it is
  struct Case {
    const char* what;
    std::vector<std::string> korsim;
    std::string fields;  // more printcap fields
    int status;
    const char* log_end;     // a regular expression the log ends with
    std::size_t stored;      // bytes korsim stored: all of them, or what it took before the fault
    bool stored_at_the_end;  // the connection ended (else korsim holds it)
  } cases[] = {
      {"the print server closes in order",
       {},
       "",
       0,
       "hh:mm:ss Transfer complete \\(100000 bytes in s seconds\\)\nhh:mm:ss Remote print "
       "complete\n$",
       data.size(),
       true},
      {"the print server keeps the connection open, every byte taken",
       {"--keep-open=86400"},
       "_ackwait=2:",
       0,
       "hh:mm:ss Transfer complete \\(100000 bytes in s seconds\\)\n(hh:mm:ss snoozing...\n)?"
       "hh:mm:ss Remote print complete\n$",
       data.size(),
       false},
      {"a slow printer whose acknowledgements keep coming",
       {"--stall-after-bytes=1000", "--stall-secs=1"},
       "_ackwait=3:",
       0,
       "hh:mm:ss Remote print complete\n$",
       data.size(),
       true},
      {"the print server takes no more data",
       {"--stall-after-bytes=1000"},
       "_ackwait=2:",
       1,
       "hh:mm:ss FATAL ERROR -  print server took no data for 2 seconds, \\d+ bytes "
       "unacknowledged\n"
       "         write to the print server failed: Connection timed out\n$",
       1000,
       false},
      {"reset in the middle of the data",
       {"--drop-after-bytes=5000", "--drop-reset"},
       "",
       1,
       fatal_then_reason.c_str(),
       5000,
       true},
      {"closed in the middle of the data",
       {"--drop-after-bytes=5000"},
       "",
       1,
       fatal_then_reason.c_str(),
       5000,
       true},
      {"reset before the last byte",
       {"--drop-after-bytes=99999", "--drop-reset"},
       "",
       1,
       fatal_then_reason.c_str(),
       99999,
       true},
      {"closed before the last byte",
       {"--drop-after-bytes=99999"},
       "",
       1,
       fatal_then_reason.c_str(),
       99999,
       true},
  };
  const std::string addr = address_of(GetParam(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorRoot root;
    Korsim sim;
    ASSERT_TRUE(start_korsim(sim, root, addr, c.korsim));
    root.printcap(entry(addr, "_p=9100:" + c.fields));
    Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", "-text"}, root.file("job", data));
    EXPECT_EQ(run.wait(), c.status);
    std::string log = normalized(run.log());
    EXPECT_TRUE(std::regex_search(log, std::regex(c.log_end))) << log;
    if (c.status != 0) {
      EXPECT_EQ(log.find("Transfer complete"), std::string::npos) << log;
    }
    std::string got = c.stored_at_the_end ? stored(sim) : read_text(root.out() + "/data-1.dat");
    EXPECT_EQ(got.size(), c.stored) << sim.events();
    EXPECT_TRUE(data.compare(0, got.size(), got) == 0);
  }
}

// The print server stops in the pause after the first file of the job (the
// prefix file here, the banner in queued mode): the rest of the job goes to
// the host and no further, and the run must not report it sent.
TEST_P(Ending, APrintServerStoppedInThePauseAfterTheFirstFileHasNotGotTheJob) {
  const std::string addr = address_of(GetParam(), 1);
  KorRoot root;
  Korsim sim;
  ASSERT_TRUE(start_korsim(sim, root, addr, {"--drop-when-idle=0.5"}));
  root.printcap(entry(addr, "_p=9100:_pcf=" + root.file("prefix", "PREFIX") + ":"));
  Korsend run(root, GetParam(), {"lp1", "j1", "-q", "-ld", "-text"},
              root.file("job", pattern(371)));
  EXPECT_EQ(run.wait(), 1);
  std::string log = normalized(run.log());
  EXPECT_TRUE(std::regex_search(log, std::regex(fatal_then_reason))) << log;
  EXPECT_EQ(log.find("Transfer complete"), std::string::npos) << log;
  EXPECT_EQ(log.find("Remote print complete"), std::string::npos) << log;
  EXPECT_EQ(stored(sim), "PREFIX");
}

// The call-back of a queued job ends the same way.
TEST_P(Ending, AQueuedJobIsSentOnlyWhenThePrintServerTookEveryByte) {
  const std::string addr = address_of(GetParam(), 2);
  struct Case {
    const char* what;
    std::vector<std::string> korsim;
    int status;
    const char* log_end;
  } cases[] = {
      {"the print server takes the job", {}, 0, "hh:mm:ss Remote print complete\n$"},
      {"the print server takes no more data",
       {"--stall-after-bytes=1000"},
       1,
       "hh:mm:ss FATAL ERROR -  print server took no data for 2 seconds, \\d+ bytes "
       "unacknowledged\n"
       "         write to the print server failed: Connection timed out\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorRoot root;
    Korsim sim;
    std::vector<std::string> args{"--addr=" + addr, "--out=" + root.out(), "--queue"};
    args.insert(args.end(), c.korsim.begin(), c.korsim.end());
    ASSERT_TRUE(sim.start(args));
    root.printcap(entry(addr, "_p=9100:_ackwait=2:"));
    Korsend run(root, GetParam(), {"lp1", "j1", "-ld", "-text"}, root.file("job", pattern(100000)));
    EXPECT_EQ(run.wait(), c.status);
    std::string log = normalized(run.log());
    EXPECT_TRUE(std::regex_search(log, std::regex(c.log_end))) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, Ending, testing::ValuesIn(ending_builds), build_name);

}  // namespace
}  // namespace delivery
