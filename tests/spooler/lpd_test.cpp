// A real BSD lpd prints through korlpd and korsend to korsim: a printcap
// entry with if=korlpd and the kor keys, jobs sent with lpr, checked by the
// bytes korsim stored and the banner fields in them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/spooler/spoolers.h"
#include "tests/support/korsim.h"
#include "tests/support/tools.h"

namespace kor_test {
namespace {

const std::string lpr = "/usr/bin/lpr";

class LpdTest : public ::testing::Test {
 protected:
  void SetUp() override { start_with({}); }

  void start_with(std::vector<std::string> korsim_extra) {
    if (!in_namespaces()) GTEST_SKIP() << "needs private namespaces: " << namespace_failure();
    KOR_NEED_TOOL("/usr/sbin/lpd", "lpr");
    KOR_NEED_TOOL("/usr/bin/lpr", "lpr");
    std::string sd = lpd.spool_dir("kor1");
    root.printcap(
        "kor1|kor printer on korsim:\\\n"
        "\t:lp=kor1:sd=" +
        sd + ":if=" + root.path + "/usr/kor/bin/korlpd:sh:mx#0:lf=" + sd +
        "/errs:\\\n"
        "\t:_n=127.0.0.2:_p=9100:_s=KOR1:_ban=enabled:_type=PCL:_post=0:\n");
    errs = sd + "/errs";
    std::string why;
    ASSERT_TRUE(lpd.start(why)) << why;
    std::vector<std::string> args = {"--addr=127.0.0.2", "--queue", "--data-port=9100",
                                     "--out=" + root.out(), "--time-limit=120"};
    args.insert(args.end(), korsim_extra.begin(), korsim_extra.end());
    ASSERT_TRUE(sim.start(args)) << sim.events();
  }

  InstalledRoot root;
  LpdServer lpd{root};
  Korsim sim{KORSIM_PATH};
  std::string errs;  // lf=, which korlpd makes
};

// A test whose korsim reports the job's place in its queue.
class LpdStatusTest : public LpdTest {
 protected:
  void SetUp() override { start_with({"--report-at=5:3,10:2,20:1", "--queue-delay=3"}); }
};

TEST_F(LpdStatusTest, LpqShowsEachQueuePositionWithinTwoSecondsOfItsReport) {
  ToolRun r = lpd.client(lpr, {"-Pkor1", root.file("pos.txt", "positions\n")});
  ASSERT_EQ(r.status, 0) << r.output;
  for (int position = 3; position >= 1; --position) {
    const std::string report = "(position " + std::to_string(position) + ")";
    ASSERT_NE(sim.wait_line(report, 15000), "") << sim.events();
    const std::string shown = "Queued at the print server, position " + std::to_string(position);
    std::string queue;
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      queue = lpd.client("/usr/bin/lpq", {"-Pkor1"}).output;
      seen = queue.find(shown) != std::string::npos;
      if (!seen) usleep(100 * 1000);
    }
    EXPECT_TRUE(seen) << shown << "\n" << queue << sim.events();
  }
  std::string bytes = sim.stored(20000);
  EXPECT_NE(bytes.find("positions\n\r"), std::string::npos) << bytes;
}

TEST_F(LpdTest, PlainJobCarriesItsBannerFieldsAndJobNumber) {
  std::string file = root.file("notes.txt", "first\nsecond\n");
  ToolRun r = lpd.client(lpr, {"-Pkor1", "-J", "weekly", file});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string bytes = sim.stored(20000);
  EXPECT_NE(bytes.find("HOST: " + host_name() + "\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("USER: root\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("FILE: " + file + "\r"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("JOB: weekly\r"), std::string::npos) << bytes;
  const std::string data = "first\n\rsecond\n\r";
  ASSERT_GE(bytes.size(), data.size());
  EXPECT_EQ(bytes.substr(bytes.size() - data.size()), data);
  // The job id is the control file's number: lpd's first job is 0.
  EXPECT_NE(sim.events().find("job \"0\""), std::string::npos) << sim.events();
}

TEST_F(LpdTest, PaginatedJobOfTwoCopiesIsSentTwiceWithItsFields) {
  std::string file = root.file("list.txt", "alpha\n");
  ToolRun r = lpd.client(lpr, {"-Pkor1", "-p", "-#2", "-T", "the list", file});
  ASSERT_EQ(r.status, 0) << r.output;
  for (int copy = 1; copy <= 2; ++copy) {
    std::string bytes = sim.stored(20000);
    EXPECT_NE(bytes.find("USER: root\r"), std::string::npos) << copy << bytes;
    EXPECT_NE(bytes.find("FILE: " + file + "\r"), std::string::npos) << copy << bytes;
    EXPECT_NE(bytes.find("HOST: " + host_name() + "\r"), std::string::npos) << copy << bytes;
    // Paginated by pr on the way.
    EXPECT_NE(bytes.find("Page 1"), std::string::npos) << copy << bytes;
    EXPECT_NE(bytes.find("alpha\n\r"), std::string::npos) << copy << bytes;
  }
}

TEST_F(LpdTest, JobOfTwoFilesIsOneSenderRunPerFile) {
  std::string a = root.file("a.txt", "file a\n"), b = root.file("b.txt", "file b\n");
  ToolRun r = lpd.client(lpr, {"-Pkor1", a, b});
  ASSERT_EQ(r.status, 0) << r.output;
  for (std::string data : {"file a\n\r", "file b\n\r"}) {
    std::string bytes = sim.stored(20000);
    // The banner takes the first file line of the control file: each run's
    // banner names the job's first file, and the second run says so.
    EXPECT_NE(bytes.find("FILE: " + a + "\r"), std::string::npos) << bytes;
    ASSERT_GE(bytes.size(), data.size()) << bytes;
    EXPECT_EQ(bytes.substr(bytes.size() - data.size()), data);
  }
  // The second run's note is in lf=, which korlpd made.
  std::string log;
  for (int i = 0; i < 50 && log.find('\n') == std::string::npos; ++i) {
    log = read_file(errs);
    if (log.find('\n') == std::string::npos) usleep(100 * 1000);
  }
  EXPECT_EQ(log, "korlpd: kor1: the banner of " + b + " names the job's first file, " + a +
                     ": korsend takes the file name of the control file's first file\n");
}

}  // namespace
}  // namespace kor_test
