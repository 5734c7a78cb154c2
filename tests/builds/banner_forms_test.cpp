// The earlier revisions' banner pages and accounting header, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../decoration/support.h"
#include "sender/banner.h"
#include "sender/state.h"

namespace {

const std::string X80(80, 'X');

class BannerForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the built-in /usr/kor/bin paths resolve inside the temporary directory, where the
    // PostScript templates are written below.
    setenv("KOR_ROOT", root.path.c_str(), 1);
    reset_sender(root / "job.log");
    spool = root / "spool";
    make_spool(spool, "cfA042work.example",
               {"Hwork.example", "Palice", "JQuarterly report", "CA", "Lalice",
                "fdfA042work.example", "Nreport.txt"});
    sender.banner_p.assign((spool + "/.banner").c_str());
    sender.rsa_p.assign((spool + "/.rsa").c_str());
    sender.control.assign(spool.c_str());
    sender.spooling.assign((spool + "/lock").c_str());
    sender.local_ban = 1;
    sender.brand.assign("ACME");
    // The leading space and the line feed belong to the value: text banners print both, while the
    // PostScript banner drops the line feed and shows ( lp1).
    sender.banner_printer.assign(" lp1\n");
    sender.banner_ip.assign(" 10.1.2.3, Port: 9100\n");
    make_dir(root / "usr");
    make_dir(root / "usr/kor");
    make_dir(root / "usr/kor/bin");
    // Each template holds just its own name, so the finished banner shows which ones were copied
    // and in what order.
    for (const char* name : {"psbsd1", "psbsd2", "psbsd3"})
      write_file(root / (std::string("usr/kor/bin/") + name), std::string("%") + name + "\n");
  }
  void TearDown() override { unsetenv("KOR_ROOT"); }

  // Sets the form and its tray tables together. They must come from the same revision, or the text
  // of one would be sent with the tray codes of another.
  void use(const BannerForm& form) {
    sender.banner_form = &form;
    sender.tray = form.tray;
    sender.tray_count = form.tray_count;
    sender.pstray = form.pstray;
    sender.pstray_count = form.pstray_count;
  }
  std::string file(const char* name) { return read_file(spool + "/" + name); }

  TempDir root;
  std::string spool;
};

TEST_F(BannerForms, Revision42TextBannerEndsWithTrayZero) {
  use(korsend_42_banner);
  sender.ban_type.assign("PCL");
  // Index 3 selects the opening \033&l4H. The closing \033&l1H is the code of tray 0, whatever
  // dtray_index says.
  sender.tray_index = 3;
  sender.dtray_index = 9;  // not read by this revision, and not used
  make_banner();
  std::string want =
      "\033&l4H" + X80 + "\n\r" +
      "ACME Korvane Printer: lp1\n \r\n"
      "Printer IP:  10.1.2.3, Port: 9100\n \r\n"
      "HOST: work.example\r\nUSER: alice\r\nFILE: report.txt\r\nJOB: Quarterly report\r\n"
      "CLASS: A\r\nDATE: Mar  5 14:07:09 2024\n\r\nACME BSD Banner Page\r\n" +
      X80 + "\r\n\f" + "\033&l1H";
  EXPECT_EQ(file(".banner"), want);
}

TEST_F(BannerForms, Revision40TextBannerEndsLinesWithLineFeeds) {
  use(korsend_40_banner);
  sender.ban_type.assign("PCL");
  sender.tray_index = 2;
  // Duplex adds a back side page with its own form feed, placed between the front page and the
  // closing tray code.
  sender.duplex = 1;
  make_banner();
  std::string want = "\033E\033&l0h" + X80 + "\n" +
                     "ACME Korvane Printer: lp1\n\n"
                     "Printer IP:  10.1.2.3, Port: 9100\n\n"
                     "HOST: work.example\nUSER: alice\nFILE: report.txt\nJOB: Quarterly report\n"
                     "CLASS: A\nDATE: Mar  5 14:07:09 2024\n\nACME BSD Banner Page\n" +
                     X80 + "\n\f" + "Duplex Banner Page Back Side\n\f" + "\033&l1hE";
  EXPECT_EQ(file(".banner"), want);
}

TEST_F(BannerForms, PostScriptBannerOfEachRevision) {
  const std::string defs =
      "/Req_id ( 10.1.2.3, Port: 9100) def\n/Host_n (work.example) def\n/user_name (alice) def\n"
      "/file_name (report.txt) def\n/app (Quarterly report) def\n/Pr ( lp1) def\n"
      "/xdate (Mar  5 14:07:09 2024) def\n";
  struct Case {
    const BannerForm* form;
    const char* want_tray_line;
    const char* last_template;
  } cases[] = {
      {&korsend_banner, "/B_tray 1 def\n", "%psbsd3\n"},
      {&korsend_42_banner, "/B_tray 0 def\n", "%psbsd3\n"},
      {&korsend_40_banner, "", "%psbsd2\n"},  // one-sided always, no tray
  };
  for (const Case& c : cases) {
    // The fixture has already run this once; it is repeated for each case because make_banner
    // leaves values of its own in sender.
    SetUp();
    use(*c.form);
    sender.ban_type.assign("PS");
    // The same index gives three results: the current form writes tray 1, revision 42 writes tray
    // 0, and revision 40 writes no tray line.
    sender.tray_index = 1;
    // With duplex set, the first two forms end with psbsd3, the third still with psbsd2.
    sender.duplex = 1;
    make_banner();
    EXPECT_EQ(file(".banner"),
              std::string("%psbsd1\n") + c.want_tray_line + defs + c.last_template);
  }
}

// The two headers differ in more than their separators, tabs against line feeds: revision 42 takes
// JOB from job_id_str, revision 40 from the J line of the control file, "Quarterly report".
TEST_F(BannerForms, AccountingHeaderOfEachRevision) {
  sender.local_rsa = 1;
  sender.job_id_str.assign("job=4711");
  use(korsend_42_banner);
  make_banner();
  EXPECT_EQ(file(".rsa"),
            "*#QEN$JOB-HEADER\tCLIENT: alice\tJOB: job=4711\tAPPLICATION: report.txt, 0, 0 \n");
  use(korsend_40_banner);
  sender.control.assign(spool.c_str());  // the first run left the control file's path there
  make_banner();
  EXPECT_EQ(
      file(".rsa"),
      "*#QEN$JOB-HEADER\nCLIENT: alice\nJOB: Quarterly report\nAPPLICATION: report.txt, 0, 0 \n");
}

}  // namespace
