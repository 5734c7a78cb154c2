// Each build of the sender, run as the spooler runs it against korsim: its
// start lines, options, printcap keys, and the bytes it sends for a job.
#include <gtest/gtest.h>

#include <regex>

#include "../sender/run_korsend.h"
#include "tests/support/korsim.h"

namespace {

// A korsim print server on this test's own address; stopped at the end.
class Server {
 public:
  Server(const KorRoot& root, const std::string& addr, std::vector<std::string> extra = {})
      : out_(root.path + "/out") {
    kor_test::make_dir(out_);
    std::vector<std::string> args = {"--addr=" + addr, "--queue", "--data-port=9100",
                                     "--out=" + out_, "--time-limit=60"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.start(args, root.path + "/korsim.log");
  }
  // Every byte the printer port received, connections in order, once the
  // first (the job's) has ended: the sender may be gone before korsim has
  // read all of it.
  std::string received() {
    while (!job_ended_) {
      std::string line = sim_.wait_line("bytes stored in");
      if (line.empty()) break;
      job_ended_ = line.find("connection 1:") != std::string::npos;
    }
    std::string all;
    for (int n = 1; n < 10; ++n) all += read_text(out_ + "/data-" + std::to_string(n) + ".dat");
    return all;
  }

 private:
  std::string out_;
  kor_test::Korsim sim_{KORSIM_PATH};
  bool job_ended_ = false;
};

const char* const control_lines =
    "Hwork.example\nPalice\nJQuarterly report\nCA\nLalice\nfdfA042work.example\nNreport.txt\n";

// A spool directory with the spooler's lock file and the job's control file.
std::string make_spool(const KorRoot& root) {
  std::string spool = root.path + "/spool";
  mkdir(spool.c_str(), 0755);
  write_text(spool + "/lock", "4242\ncfA042work.example\n");
  write_text(spool + "/cfA042work.example", control_lines);
  return spool;
}

std::string input(const KorRoot& root) {
  std::string path = root.path + "/job.txt";
  write_text(path, "line one\nline two\n");
  return path;
}

TEST(Qensend, OwnArgumentsAndNoDecorations) {
  KorRoot root;
  std::string spool = make_spool(root);
  root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.1:_p=9999:_text=disable:_ban=enabled:_tray=2:sd=" +
                spool + ":\n");
  Server server(root, "127.0.10.1");
  KorsendRun r = run_korsend(root, {"lp1", "j1", "9100", "text=enabled", "ban=enabled", "-ld"},
                             input(root), 20, QENSEND_PATH);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(std::regex_search(r.log_path, std::regex("/QEN[A-Za-z0-9]{6}\\.log$"))) << r.log_path;
  EXPECT_TRUE(std::regex_search(
      r.log, std::regex("^In " QENSEND_PATH " \\(REV=QENSEND_REVISION: SYSV TLI  LING=0\\) ")));
  EXPECT_NE(r.log.find("         Server port passed, ignoring printcap\n"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("         Data output in binary mode\n"),
            std::string::npos);  // "text=enabled" ignored
  EXPECT_EQ(r.log.find(" control file:"), std::string::npos);
  EXPECT_EQ(r.log.find("Local banner flag"), std::string::npos);
  EXPECT_EQ(server.received(), "line one\nline two\n");
  EXPECT_EQ(files_in(spool).size(), 2u);  // lock and control file only: nothing written there
}

TEST(Qensend, LockFilePathMayBeLong) {
  {
    KorRoot root;
    std::string spool = root.path + "/" + std::string(200, 's');
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    spool += "/" + std::string(200, 't');  // more than 256 in all
    ASSERT_EQ(mkdir(spool.c_str(), 0755), 0);
    root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.7:_p=9100:sd=" + spool + ":\n");
    Server server(root, "127.0.10.7");
    KorsendRun r = run_korsend(root, {"lp1", "j1", "-q", "-ld"}, input(root), 20, QENSEND_PATH);
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(server.received(), "line one\n\rline two\n\r");
  }
  {
    SCOPED_TRACE("more than the field holds is refused, never cut");
    KorRoot root;
    root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.7:_p=9100:sd=/" + std::string(1020, 's') + ":\n");
    KorsendRun r = run_korsend(root, {"lp1", "j1", "-q", "-ld"}, input(root), 20, QENSEND_PATH);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.log.find("value too long for sd="), std::string::npos) << r.log;
  }
}

TEST(Qensend, TextEnableSelectsTextModeOverThePrintcap) {
  KorRoot root;
  root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.2:_p=9100:_text=disable:\n");
  Server server(root, "127.0.10.2");
  KorsendRun r =
      run_korsend(root, {"lp1", "j1", "text=enable", "-q"}, input(root), 20, QENSEND_PATH);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(server.received(), "line one\n\rline two\n\r");
}

TEST(Qensend, FallbackLogIsItsOwn) {
  KorRoot root;
  root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.3:\n");
  KorsendRun r =
      run_korsend(root, {"lp1", "j1", "log=/nonexistent", "-q"}, "/dev/null", 20, QENSEND_PATH);
  EXPECT_EQ(r.log_path, "");  // not KORlog...
  EXPECT_NE(
      read_text(root.path + "/tmp/QENlog").find("could not open file /nonexistent/QENXXXXXX.log\n"),
      std::string::npos);
}

TEST(Korsend42, DigitArgumentIsTheServerPortAndDefaultTrayIsNotRead) {
  KorRoot root;
  std::string spool = make_spool(root);
  root.printcap(
      "lp1:\\\n\t:lp=lp1:_n=127.0.10.4:_p=9999:_type=PCL:_tray=3:_deftray=9:_ban=enabled:sd=" +
      spool + ":_post=0:\n");
  Server server(root, "127.0.10.4");
  KorsendRun r = run_korsend(root, {"lp1", "j1", "9100", "-ld"}, input(root), 20, KORSEND_42_PATH);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_NE(r.log.find("         Server port passed, ignoring printcap\n"), std::string::npos);
  std::string got = server.received();
  ASSERT_GT(got.size(), 10u);
  EXPECT_EQ(got.substr(0, 6),
            "\033&l4H"
            "X");  // tray 3 of this revision's table
  auto data = got.find("line one");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(got.substr(data - 5, 5), "\033&l1H");  // the banner ends with tray 0, not tray 9
}

TEST(KorsendSock, RevisionFourBannerAndHeaderAndTheBannerStays) {
  KorRoot root;
  std::string spool = make_spool(root);
  root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.5:_p=9100:_type=PCL:_rsa=enabled:_ban=enabled:sd=" +
                spool + ":_post=0:\n");
  Server server(root, "127.0.10.5");
  KorsendRun r = run_korsend(root, {"lp1", "j1", "-ld"}, input(root), 20, KORSEND_SOCK_PATH);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(std::regex_search(
      r.log,
      std::regex("^In " KORSEND_SOCK_PATH " \\(REV=QENSEND_REVISION: SYSV SOCK  LING=1\\) ")));
  EXPECT_EQ(r.log.find("Remote print complete"), r.log.rfind("Remote print complete"));
  std::string got = server.received();
  // The header (text mode turns its line feeds into LF CR) comes first, then the banner.
  std::string header =
      "*#QEN$JOB-HEADER\n\rCLIENT: alice\n\rJOB: Quarterly report\n\rAPPLICATION: report.txt, 0, 0 "
      "\n\r";
  EXPECT_EQ(got.substr(0, header.size()), header);
  EXPECT_EQ(got.substr(header.size(), 8),
            "\033E\033&l1h"
            "X");  // tray 0 of this revision
  EXPECT_NE(got.find("\033&l1hEline one\n\rline two\n\r"), std::string::npos);
  EXPECT_EQ(access((spool + "/.banner").c_str(), F_OK), 0);  // this revision keeps its banner file
}

TEST(KorsendSock, BuildsTheHeaderEvenWithoutABannerAskedFor) {
  KorRoot root;
  std::string spool = make_spool(root);
  root.printcap("lp1:\\\n\t:lp=lp1:_n=127.0.10.6:_p=9100:_rsa=enabled:sd=" + spool + ":_post=0:\n");
  Server server(root, "127.0.10.6");
  KorsendRun r = run_korsend(root, {"lp1", "j1", "-ld"}, input(root), 20, KORSEND_SOCK_PATH);
  EXPECT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(server.received().rfind("*#QEN$JOB-HEADER\n\rCLIENT: alice\n\r", 0), 0u)
      << server.received();
}

}  // namespace
