// A queued job through korsim, the print-server stand-in: what reaches the
// printer port, in which order, and which files the run leaves behind.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"
#include "tests/support/korsim.h"
#include "tests/support/process.h"

namespace {

// This folder's print servers play on 127.0.9.x, an address for each test,
// so that tests here and elsewhere may run side by side.
std::string server_address() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info->name();
  const char* host = name.rfind("Found", 0) == 0 ? "2" : name.rfind("Pauses", 0) == 0 ? "3" : "1";
  return std::string("127.0.9.") + host;
}

class QueuedDecorations : public ::testing::Test {
 protected:
  void SetUp() override {
    server = server_address();
    for (const char* d : {"etc", "tmp", "out", "spool"}) make_dir(root / d);
    spool = root / "spool";
    make_spool(spool, "cfA042work.example",
               {"Hwork.example", "Palice", "JQuarterly report", "CA", "Lalice",
                "fdfA042work.example", "Nreport.txt"});
    write_file(root / "filter.sh", "tr a-z A-Z\n");
    write_file(root / "prefix", "<prefix file>");
    write_file(root / "suffix", "<suffix file>");
    write_file(root / "job.data", "header page\fjob data\n");
    write_file(root / "sim.in", "");
    sim.start({"--addr=" + server, "--queue", "--out=" + root / "out", "--time-limit=30"},
              root / "sim.out");
    ASSERT_NE(read_file(root / "sim.out").find("korsim[printer]: ready"), std::string::npos)
        << read_file(root / "sim.out");
  }
  void TearDown() override { sim.stop(); }

  // One queued run of printer lp1 with these extra printcap fields. A pause
  // of 0 after each file keeps the test quick; "_post" without "sh" also
  // makes the filter take the job's header page apart.
  int run(const std::string& fields) {
    write_file(root / "etc/printcap", "lp1:lp=lp1:_n=" + server + ":sd=" + spool +
                                          ":_post=" + post + ":_text=disable:_f=/bin/sh " +
                                          root / "filter.sh" + ":_pcf=" + root / "prefix" +
                                          ":_scf=" + root / "suffix" + ":" + fields + "\n");
    kor_test::Launch korsend;
    korsend.program = KORSEND_PATH;
    korsend.args = {"lp1", "17", "-ld"};
    korsend.root = root.path;
    korsend.input = root / "job.data";
    korsend.output = "/dev/null";
    return kor_test::run(korsend, 20).status;
  }

  // The bytes the print server stored for the job, once the job's
  // connection has ended there: the sender may be gone before korsim has
  // read and stored all of it.
  const std::string& printed() {
    if (!job_ended) {
      job_bytes = sim.stored();
      job_ended = true;
    }
    return job_bytes;
  }

  TempDir root;
  std::string spool, server;
  std::string post = "0";  // the "_post" value after its "=": the pause after each file
  kor_test::Korsim sim{KORSIM_PATH, root / "sim.in"};
  bool job_ended = false;
  std::string job_bytes;  // what printed() returns once the job's connection has ended
};

const std::string header =
    "*#QEN$JOB-HEADER\tCLIENT: alice\tJOB: \tAPPLICATION: report.txt, 0, 0 \n";
const std::string after_banner = "<prefix file>HEADER PAGE\fJOB DATA\n<suffix file>";

TEST_F(QueuedDecorations, LocalBannerFollowsTheAccountingHeader) {
  ASSERT_EQ(run("_ban=enabled:_rsa=enabled:_type=PCL:"), 0) << read_file(root / "sim.out");
  std::string got = printed();
  ASSERT_EQ(got.rfind(header, 0), 0u) << got;
  std::size_t end = got.size() - after_banner.size();
  ASSERT_GE(got.size(), header.size() + after_banner.size());
  EXPECT_EQ(got.substr(end), after_banner);
  std::string banner = got.substr(header.size(), end - header.size());
  EXPECT_EQ(banner.rfind("\033&l0H" + std::string(80, 'X') + "\n\r", 0), 0u) << banner;
  EXPECT_NE(banner.find("USER: alice\r\nFILE: report.txt\r\nJOB: Quarterly report\r\nCLASS: A\r\n"),
            std::string::npos);
  EXPECT_EQ(banner.substr(banner.size() - 6), "\f\033&l0H");

  // The fresh banner is removed, the accounting header stays; the filter's
  // files are gone.
  EXPECT_FALSE(exists(spool + "/.banner"));
  EXPECT_EQ(read_file(spool + "/.rsa"), header);
  std::string log;
  int logs = 0;
  // The log, kept by "-ld", is the only file left in the log directory.
  if (FILE* ls = popen(("ls " + root / "tmp").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, ls) != nullptr) {
      std::string n = line;
      EXPECT_NE(n.find(".log"), std::string::npos) << n;
      ++logs;
      log = read_file(root / ("tmp/" + n.substr(0, n.size() - 1)));
    }
    pclose(ls);
  }
  EXPECT_EQ(logs, 1);
  std::vector<std::string> lines = log_lines(log);
  auto at = [&lines](const std::string& l) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == l) return static_cast<int>(i);
    return -1;
  };
  int established = at("@ Connection Established");
  ASSERT_GE(established, 0) << log;
  EXPECT_EQ(at("Make_Banner Page"), established + 1) << log;
  EXPECT_EQ(at("@ Sending Local banner "), established + 2) << log;
  EXPECT_GT(at("@ Sending Prefix control file: " + root / "prefix"), established + 2) << log;
}

// Seconds since the start of the run at each stamped line of the log.
std::vector<std::pair<long, std::string>> stamped_lines(const std::string& log) {
  std::vector<std::pair<long, std::string>> out;
  std::regex stamp("^(\\d+):(\\d\\d):(\\d\\d) (.*)$");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, stamp))
      out.emplace_back(std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]), m[4]);
  }
  return out;
}

// Each file sent around the data is followed by the "_post" pause: the
// accounting header, the local banner, the prefix file, the header part and
// the suffix file.
TEST_F(QueuedDecorations, PausesAfterEachFileAroundTheData) {
  post = "1";
  ASSERT_EQ(run("_ban=enabled:_rsa=enabled:_type=PCL:"), 0) << read_file(root / "sim.out");
  auto lines = stamped_lines(kor_test::job_log(root.path));
  auto when = [&lines](const std::string& prefix) {
    for (const auto& [t, text] : lines)
      if (text.rfind(prefix, 0) == 0) return t;
    return -1L;
  };
  long established = when("Connection Established");
  long local = when("Sending Local banner");
  long prefix = when("Sending Prefix control file");
  long data = when("Sending Data...");
  long transfer = when("Transfer complete");
  long suffix = when("Sending Suffix Control file");
  long end = when("Remote print complete");
  ASSERT_GE(established, 0);
  EXPECT_GE(local - established, 1);  // after the accounting header
  EXPECT_GE(prefix - local, 1);       // after the local banner
  EXPECT_GE(data - prefix, 1);        // after the prefix file
  EXPECT_GE(transfer - data, 1);      // after the header part
  EXPECT_GE(end - suffix, 1);         // after the suffix file
  EXPECT_EQ(printed().substr(printed().size() - after_banner.size()), after_banner);
}

// A banner file found in the spool directory is sent unchanged when the
// sender builds none, then the accounting header left there by an earlier
// run; both stay in place.
TEST_F(QueuedDecorations, FoundBannerComesFirst) {
  write_file(spool + "/.banner", "<found banner>");
  write_file(spool + "/.rsa", "<earlier header>");
  ASSERT_EQ(run("_rsa=enabled:"), 0) << read_file(root / "sim.out");
  EXPECT_EQ(printed(), "<found banner><earlier header>" + after_banner);
  EXPECT_EQ(read_file(spool + "/.banner"), "<found banner>");
  EXPECT_EQ(read_file(spool + "/.rsa"), "<earlier header>");
}

}  // namespace
