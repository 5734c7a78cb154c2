// A queued job through korsim, the print-server stand-in: what reaches the
// printer port, in which order, and which files the run leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
  const char* host = name.rfind("Found", 0) == 0     ? "2"
                     : name.rfind("Pauses", 0) == 0  ? "3"
                     : name.rfind("Planted", 0) == 0 ? "4"
                                                     : "1";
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
  int run(const std::string& fields, const char* program = KORSEND_PATH) {
    write_file(root / "etc/printcap", "lp1:lp=lp1:_n=" + server + ":sd=" + spool +
                                          ":_post=" + post + ":_text=disable:_f=/bin/sh " +
                                          root / "filter.sh" + ":_pcf=" + root / "prefix" +
                                          ":_scf=" + root / "suffix" + ":" + fields + "\n");
    kor_test::Launch korsend;
    korsend.program = program;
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

// What stands at a spool-directory name, to see that a run left it as it
// was: its kind, and where a link leads.
std::string what_stands(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) {
    char to[512];
    ssize_t n = readlink(path.c_str(), to, sizeof to);
    return "link to " + std::string(to, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  std::string kind = S_ISREG(st.st_mode)    ? "file"
                     : S_ISFIFO(st.st_mode) ? "fifo"
                     : S_ISDIR(st.st_mode)  ? "directory"
                                            : "other";
  return kind + " of uid " + std::to_string(st.st_uid) + ", " + std::to_string(st.st_nlink) +
         " names";
}

// Names planted in the spool directory where the run reads (the lock file,
// the control file it names, a banner or accounting header found there):
// only the user's own regular file with one name is read, and without
// waiting. Anything else is left as it is, refused in the log, and the job
// is delivered without it, by every build that decorates.
TEST_F(QueuedDecorations, PlantedSpoolNamesAreNeitherReadNorWaitedOn) {
  enum Kind { link_to_victim, second_name, foreign_file, fifo, directory, dangling_link };
  struct {
    const char* name;
    const char* at;  // the planted name in the spool directory
    Kind kind;
    const char* fields;  // what the entry asks for
  } cases[] = {
      {"link at the banner, banner asked", ".banner", link_to_victim, "_ban=enabled:"},
      {"link at the banner, none asked", ".banner", link_to_victim, ""},
      {"second name at the banner", ".banner", second_name, ""},
      {"another user's banner", ".banner", foreign_file, ""},
      {"another user's banner, banner asked", ".banner", foreign_file, "_ban=enabled:"},
      {"link at the accounting header", ".rsa", link_to_victim, "_rsa=enabled:"},
      {"another user's accounting header", ".rsa", foreign_file, "_rsa=enabled:"},
      {"FIFO at the banner, none asked", ".banner", fifo, ""},
      {"FIFO at the lock file", "lock", fifo, "_ban=enabled:"},
      {"FIFO at the control file", "cfA042work.example", fifo, "_ban=enabled:"},
      {"directory at the banner", ".banner", directory, ""},
      {"directory at the accounting header", ".rsa", directory, "_rsa=enabled:"},
      {"dangling link at the banner", ".banner", dangling_link, "_ban=enabled:"},
  };
  const std::string victim = root / "victim";
  for (const char* program : {KORSEND_PATH, KORSEND_42_PATH, KORSEND_SOCK_PATH}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.name);
      write_file(victim, "<victim>");
      for (const char* name : {".banner", ".rsa", "lock", "cfA042work.example"})
        kor_test::remove_tree(spool + "/" + name);
      kor_test::remove_tree(root / "tmp");
      make_dir(root / "tmp");
      make_spool(spool, "cfA042work.example",
                 {"Hwork.example", "Palice", "JQuarterly report", "CA", "Lalice",
                  "fdfA042work.example", "Nreport.txt"});
      std::string planted = spool + "/" + c.at;
      kor_test::remove_tree(planted);
      bool made = true;
      switch (c.kind) {
        case link_to_victim:
          made = symlink(victim.c_str(), planted.c_str()) == 0;
          break;
        case second_name:
          made = link(victim.c_str(), planted.c_str()) == 0;
          break;
        case foreign_file:
          write_file(planted, "<victim>");
          made = chown(planted.c_str(), 65534, 65534) == 0;
          break;
        case fifo:
          made = mkfifo(planted.c_str(), 0600) == 0;
          break;
        case directory:
          make_dir(planted);
          break;
        case dangling_link:
          made = symlink((root / "nowhere").c_str(), planted.c_str()) == 0;
          break;
      }
      if (!made) {
        EXPECT_EQ(c.kind, foreign_file);  // only root can give a file away
        continue;
      }
      std::string before = what_stands(planted);
      ASSERT_EQ(run(c.fields, program), 0) << read_file(root / "sim.out");
      std::string got = sim.stored();
      EXPECT_EQ(got.find("<victim>"), std::string::npos) << got;
      EXPECT_GE(got.size(), after_banner.size());
      if (got.size() >= after_banner.size()) {
        EXPECT_EQ(got.substr(got.size() - after_banner.size()), after_banner);
      }
      EXPECT_EQ(what_stands(planted), before);
      EXPECT_EQ(read_file(victim), "<victim>");
      // The log says what was refused at the name.
      std::string log = kor_test::job_log(root.path), line;
      for (const std::string& l : log_lines(log))
        if (l.find("refused ") != std::string::npos && l.find(planted + ": ") != std::string::npos)
          line = l;
      EXPECT_FALSE(line.empty()) << log;
    }
  }
}

}  // namespace
