// The shipped PostScript templates with the sender's definitions between
// them, rendered by Ghostscript: the banner must run without error and put
// a real page (two with the two-sided template) on paper.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sender/banner.h"
#include "sender/state.h"
#include "support.h"
#include "tests/support/tools.h"

namespace {

struct Render {
  int status;
  std::string messages;
  int pages;
};

// Renders ps into dir/page-N.ppm (and, for a look, dir/page-N.png).
Render render(const std::string& ps, const std::string& dir) {
  std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -r40 -sDEVICE=ppmraw -sOutputFile=" + dir +
                    "/page-%d.ppm " + ps + " >" + dir + "/gs.out 2>&1";
  Render r{system(cmd.c_str()), "", 0};
  r.messages = read_file(dir + "/gs.out");
  std::string png = "gs -q -dSAFER -dBATCH -dNOPAUSE -r72 -sDEVICE=png16m -sOutputFile=" + dir +
                    "/page-%d.png " + ps + " >>" + dir + "/gs.out 2>&1";
  if (system(png.c_str()) != 0) r.status = -1;
  while (exists(dir + "/page-" + std::to_string(r.pages + 1) + ".ppm")) ++r.pages;
  return r;
}

// Share of the page's pixels that are not white.
double ink(const std::string& ppm) {
  // "P6", width, height and maximum, each after white space or comments.
  long numbers[3] = {};
  std::size_t at = 2;
  if (ppm.rfind("P6", 0) != 0) return -1;
  for (long& n : numbers) {
    for (;;) {
      while (at < ppm.size() && isspace(static_cast<unsigned char>(ppm[at]))) ++at;
      if (at < ppm.size() && ppm[at] == '#') {
        while (at < ppm.size() && ppm[at] != '\n') ++at;
        continue;
      }
      break;
    }
    while (at < ppm.size() && isdigit(static_cast<unsigned char>(ppm[at])))
      n = n * 10 + (ppm[at++] - '0');
  }
  long w = numbers[0], h = numbers[1];
  if (w <= 0 || h <= 0) return -1;
  std::size_t start = at + 1;
  if (ppm.size() < start + static_cast<std::size_t>(w) * h * 3) return -1;
  long dark = 0;
  for (long p = 0; p < static_cast<long>(w) * h; ++p) {
    const unsigned char* px = reinterpret_cast<const unsigned char*>(ppm.data()) + start + p * 3;
    if (px[0] < 200 || px[1] < 200 || px[2] < 200) ++dark;
  }
  return static_cast<double>(dark) / (static_cast<double>(w) * h);
}

class RenderedBanner : public ::testing::Test {
 protected:
  void SetUp() override {
    KOR_NEED_TOOL("/usr/bin/gs", "ghostscript");
    setenv("KOR_ROOT", root.path.c_str(), 1);
    install_templates(root.path);
    reset_sender(root / "job.log");
    spool = root / "spool";
    sender.banner_p.assign((spool + "/.banner").c_str());
    sender.control.assign(spool.c_str());
    sender.spooling.assign((spool + "/lock").c_str());
    sender.local_ban = 1;
    sender.banner_printer.assign(" lab_laser\n");
    sender.banner_ip.assign(" 10.1.2.3, Port: 9100, Phy_port: 2\n");
    sender.tray_index = 2;
  }
  void TearDown() override { unsetenv("KOR_ROOT"); }

  Render make_and_render(const std::vector<std::string>& control) {
    make_spool(spool, "cfA042work.example", control);
    make_banner();
    std::string out = root / "render";
    make_dir(out);
    Render r = render(spool + "/.banner", out);
    // KOR_KEEP_RENDER names a directory that keeps the last pictures.
    if (const char* keep = getenv("KOR_KEEP_RENDER"))
      system(("cp " + out + "/page-*.png " + keep + "/").c_str());
    return r;
  }

  TempDir root;
  std::string spool;
};

const std::vector<std::string> job = {
    "Hwork.example",       "Palice",          "JQuarterly report (final)", "CA", "Lalice",
    "fdfA042work.example", "Nreport-2024.txt"};

TEST_F(RenderedBanner, OneSidedBannerIsOneGoodPage) {
  Render r = make_and_render(job);
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.messages.find("Error"), std::string::npos) << r.messages;
  ASSERT_EQ(r.pages, 1) << r.messages;
  double covered = ink(read_file(root / "render/page-1.ppm"));
  EXPECT_GT(covered, 0.03);
  EXPECT_LT(covered, 0.5);
}

TEST_F(RenderedBanner, TwoSidedBannerHasABackSide) {
  sender.duplex = 1;
  Render r = make_and_render(job);
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.messages.find("Error"), std::string::npos) << r.messages;
  ASSERT_EQ(r.pages, 2) << r.messages;
  EXPECT_GT(ink(read_file(root / "render/page-1.ppm")), 0.03);
  EXPECT_GT(ink(read_file(root / "render/page-2.ppm")), 0.0);
}

// A job name written to end its string and print pages of its own is shown
// as text: still one page, still no error.
TEST_F(RenderedBanner, HostileJobNameStaysText) {
  Render r = make_and_render({"Hwork.example", "P) showpage showpage (", "J) def showpage (", "C\\",
                              "L", "f", "N(unbalanced"});
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.messages.find("Error"), std::string::npos) << r.messages;
  EXPECT_EQ(r.pages, 1);
}

// UTF-8 names print as their characters where Latin-1 has them, as "?"
// where it has not; Ghostscript's text output reads the page back.
TEST_F(RenderedBanner, Utf8NamesPrintInLatin1) {
  Render r = make_and_render({"Hwork.example", "PJos\xc3\xa9 M\xc3\xbcller",
                              "J\xc5\x81\xc3\xb3"
                              "d\xc5\xba",
                              "CA", "f", "N\xe6\x97\xa5\xe6\x9c\xac.txt"});
  EXPECT_EQ(r.status, 0) << r.messages;
  ASSERT_EQ(r.pages, 1) << r.messages;
  std::string text_out = root / "render/page.txt";
  std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile=" + text_out +
                    " " + spool + "/.banner >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string page = read_file(text_out);
  EXPECT_NE(page.find("Jos\xc3\xa9 M\xc3\xbcller"), std::string::npos) << page;
  EXPECT_NE(page.find("?\xc3\xb3"
                      "d?"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("??.txt"), std::string::npos) << page;
}

// Values far longer than a line are set smaller and narrower, not cut or
// run off the page.
TEST_F(RenderedBanner, LongAndEmptyValuesStillRender) {
  std::string long_name(250, 'W');
  Render r =
      make_and_render({"H" + long_name, "P" + long_name, "J", "C", "L", "f", "N" + long_name});
  EXPECT_EQ(r.status, 0) << r.messages;
  EXPECT_EQ(r.pages, 1) << r.messages;
}

}  // namespace
