// Text laid out as pages: the layout read back from its PCL, which is the
// text itself between commands, also fed one byte per read; the PostScript
// run through Ghostscript.
#include "printerapp/text_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tools.h"

namespace kor_test {
namespace {

// A page of 10 columns and 3 lines.
TextPages small_pcl_page() {
  TextPages p;
  p.language = TEXT_PCL;
  p.width = 3810;
  p.length = 3810;
  return p;
}

const std::string pcl_start =
    "\033E\033&l2A\033&l0O\033&l0S\033&l0L\033&l6D\033&l3E\033&l3F\033&a0L\033&s1C\033(0N"
    "\033(s0p10h12v0s0b3T";

// The pages written for text, read from a file at once or, with
// byte_by_byte, one byte per read; pages gets their number (-1: failed).
std::string lay_out(const std::string& text, const TextPages& p, bool byte_by_byte, int& pages) {
  TempDir dir("kor-text");
  int in = -1;
  if (byte_by_byte) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) < 0) return "socketpair failed";
    for (char c : text) {
      if (write(pair[1], &c, 1) != 1) return "write failed";
    }
    close(pair[1]);
    in = pair[0];
  } else {
    write_file(dir / "in", text);
    in = open((dir / "in").c_str(), O_RDONLY);
  }
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pages = write_text_pages(in, out, p);
  close(in);
  close(out);
  return read_file(dir / "out");
}

struct LayoutCase {
  const char* what;
  std::string text;
  std::string lines;  // what comes between the set-up and the closing reset
  int pages;
};

TEST(TextPages, LaysOutLinesAndPagesAsTheTextSays) {
  const LayoutCase cases[] = {
      {"no text, no page", "", "", 0},
      {"lines", "ab\ncd\n", "ab\r\ncd\r\n\f", 1},
      {"last line without its end", "ab", "ab\r\n\f", 1},
      {"a long line goes on in the next", "abcdefghijKLM\n", "abcdefghij\r\nKLM\r\n\f", 1},
      {"tab stops every 8 columns", "a\tb\nabcdefg\tx\n", "a       b\r\nabcdefg x\r\n\f", 1},
      {"CR LF and a lone CR end lines", "a\r\nb\rc\n", "a\r\nb\r\nc\r\n\f", 1},
      {"a full page ends by itself", "1\n2\n3\n4\n", "1\r\n2\r\n3\r\n\f4\r\n\f", 2},
      {"a form feed after a full page makes no blank page", "1\n2\n3\n\f4\n",
       "1\r\n2\r\n3\r\n\f4\r\n\f", 2},
      {"two form feeds leave a blank page", "a\f\fb", "a\r\n\f\fb\r\n\f", 3},
      {"a form feed at the end adds nothing", "a\f", "a\r\n\f", 1},
      {"UTF-8 and Latin-1 letters as Latin-1, the rest as ?", "\xc3\xa9\xef\xe2\x82\xac\n",
       "\xe9\xef?\r\n\f", 1},
      {"a broken UTF-8 sequence read as Latin-1", "\xc3x\xc3", "\xc3x\xc3\r\n\f", 1},
      {"an overlong form and a surrogate are no UTF-8: Latin-1", "\xe0\x80\x80\xed\xa0\x80\n",
       "\xe0??\xed\xa0?\r\n\f", 1},
      {"nor is a code past Unicode", "\xf4\x90\x80\x80\n", "\xf4???\r\n\f", 1},
      {"no control character reaches the printer",
       "\033E\033(s3B\b\x7f"
       "a\n",
       "E(s3Ba\r\n\f", 1},
  };
  for (const LayoutCase& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      int pages = -2;
      std::string got = lay_out(c.text, small_pcl_page(), byte_by_byte, pages);
      EXPECT_EQ(got, pcl_start + c.lines + "\033E")
          << c.what << (byte_by_byte ? " (bytewise)" : "");
      EXPECT_EQ(pages, c.pages) << c.what;
    }
  }
}

TEST(TextPages, PageSizesGiveTheColumnsAndLinesOfALaserPrinter) {
  EXPECT_EQ(text_columns(21590), 80);  // Letter
  EXPECT_EQ(text_lines(27940), 60);
  EXPECT_EQ(text_columns(21000), 77);  // A4
  EXPECT_EQ(text_lines(29700), 64);
  EXPECT_EQ(text_columns(0), 1);
  EXPECT_EQ(text_lines(-5), 1);
}

// A job's title as long as IPP lets a name be: the header comments are
// whole, the title cut to 159 bytes at a character.
TEST(TextPages, LongTitleKeepsTheHeaderAndIsCutAtACharacter) {
  std::string e_acute;
  for (int i = 0; i < 127; ++i) e_acute += "\xc3\xa9";
  const struct {
    const char* what;
    std::string title, shown;
  } cases[] = {
      {"ASCII", std::string(255, 't'), std::string(159, 't')},
      {"UTF-8", "x" + e_acute, "x" + e_acute.substr(0, 158)},
  };
  for (const auto& c : cases) {
    TextPages p;
    p.title = c.title.c_str();
    int pages = -2;
    std::string ps = lay_out("text\n", p, false, pages);
    EXPECT_EQ(pages, 1) << c.what;
    EXPECT_EQ(ps.rfind("%!PS-Adobe-3.0\n", 0), 0u) << c.what << ":\n" << ps;
    EXPECT_NE(ps.find("\n%%Title: " + c.shown + "\n%%Pages: (atend)\n"), std::string::npos)
        << c.what << ":\n"
        << ps;
    EXPECT_NE(ps.find("\n%%EndComments\n%%BeginProlog\n"), std::string::npos) << c.what;
  }
}

TEST(TextPages, PostScriptRendersTheTextOnItsPages) {
  KOR_NEED_TOOL("/usr/bin/gs", "ghostscript");
  TempDir dir("kor-text-ps");
  std::string text = "Hello (world) back\\slash\n\tcaf\xc3\xa9 na\xefve\n" + std::string(85, 'x') +
                     "\n\fsecond page\n";
  TextPages p;  // Letter
  p.title = "memo\nwith a line end";
  int pages = -2;
  std::string ps = lay_out(text, p, false, pages);
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(ps.rfind("%!PS-Adobe-3.0\n", 0), 0u) << ps;
  EXPECT_NE(ps.find("%%Title: memo with a line end\n"), std::string::npos) << ps;
  EXPECT_NE(ps.find("%%Trailer\n%%Pages: 2\n%%EOF\n"), std::string::npos) << ps;
  write_file(dir / "text.ps", ps);

  // Ghostscript reads it without an error and finds the text on its pages.
  Launch l;
  l.program = "/usr/bin/gs";
  l.args = {"-q", "-dSAFER",        "-dBATCH",      "-dNOPAUSE", "-sDEVICE=txtwrite",
            "-o", dir / "text.txt", dir / "text.ps"};
  l.output = dir / "gs.out";
  l.error = dir / "gs.out";
  ASSERT_EQ(run(l, 60).status, 0) << read_file(dir / "gs.out");
  EXPECT_EQ(read_file(dir / "gs.out"), "");
  std::string got = read_file(dir / "text.txt");
  for (const std::string& line :
       {std::string("Hello (world) back\\slash"), std::string("caf\xc3\xa9 na\xc3\xafve"),
        std::string(80, 'x'), std::string("second page")})
    EXPECT_NE(got.find(line), std::string::npos) << line << " not in:\n" << got;
  EXPECT_EQ(got.find(std::string(81, 'x')), std::string::npos) << "a line past 80 columns";
}

}  // namespace
}  // namespace kor_test
