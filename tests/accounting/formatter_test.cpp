// The report line of one record, built by the formatter from records laid
// out byte by byte.
#include <gtest/gtest.h>

#include <random>

#include "accounting/formatter.h"
#include "support.h"

using namespace acct_test;

namespace {

std::string line_of(const RawRecord& r, size_t* cut = nullptr) {
  zap_string(formatter.y_buf.buf, sizeof formatter.y_buf.buf);
  size_t c = qen_work(r.b.data());
  if (cut) *cut = c;
  return std::string(formatter.y_buf.c_str());
}

// The line up to its first column that follows key_text.
std::string head_of(const std::string& line, int columns) {
  size_t at = 0;
  for (int i = 0; i < columns; ++i) at = line.find(',', at) + 1;
  return line.substr(0, at);
}

TEST(Line, WorkedExample) {
  size_t cut = 99;
  EXPECT_EQ(line_of(worked_example(), &cut), worked_example_line);
  EXPECT_EQ(cut, 0u);
  // The last piece stays in wk_buf, len its length with its NUL.
  EXPECT_STREQ(formatter.wk_buf.c_str(), "0\n");
  EXPECT_EQ(formatter.len, 3);
  // Everything past the line stays zero.
  for (size_t i = strlen(worked_example_line); i < 512; ++i)
    ASSERT_EQ(formatter.y_buf.buf[i], '\0') << i;
}

TEST(Line, NoEntriesEndsInZeroCommaWithoutNewline) {
  RawRecord r = worked_example();
  r.u8(221, 0);
  std::string line = line_of(r);
  EXPECT_EQ(line.substr(line.size() - 10), ",2,4096,0,");
}

TEST(Line, AllZeroRecord) {
  EXPECT_EQ(line_of(RawRecord{}),
            "0000,0,0,0,0, ,0,0,,,,,0,00:00:00,00/00/0000,00:00:00,00/00/0000,0,0,0,");
}

TEST(Line, KeyFieldsAndNumbers) {
  struct Case {
    unsigned key_word, key_byte, aux3, key_code, key_number;
    const char* key_text;
    const char* head;  // the first eight columns
  } cases[] = {
      {0x002A, 1, 12, 3, 17, "ABC123", "002A,1,0,2,C,ABC123,3,17,"},
      {0xBEEF, 0xFF, 0xAB, 0xF0, 255, "AB", "BEEF,FF,0,2,AB,AB,fffffff0,255,"},
      {0x12345, 0, 0, 0x80, 0, "", "2345,0,0,2,0, ,ffffff80,0,"},
      {0, 0, 0, 0x7F, 1, "ABCDEF", "0000,0,0,2,0,ABCDEF,7f,1,"},
      {0, 0, 0, 0xFF, 1, "X", "0000,0,0,2,0,X,ffffffff,1,"},
  };
  for (const Case& c : cases) {
    RawRecord r = worked_example();
    r.u16(0, c.key_word).u8(2, c.key_byte).u8(5, c.aux3).u8(12, c.key_code).u8(13, c.key_number);
    r.text(6, 6, c.key_text);
    EXPECT_EQ(head_of(line_of(r), 8), c.head) << c.key_text;
  }
}

TEST(Line, UnknownApplication) {
  struct Case {
    const char* text_4;
    const char* columns;  // columns 12 on to state_code
  } cases[] = {
      {"unknown", "unknown,0,0,0,"},
      {"unknown,5,7", "unknown,0,0,0,"},
      {"unkn", "unknown,0,0,0,"},
      {"unk", "unk,0,"},
      {"Unknown", "Unknown,0,"},
      {"word,1,2", "word,1,2,0,"},
      {"", ",0,"},
  };
  for (const Case& c : cases) {
    RawRecord r = worked_example();
    r.text(146, 50, c.text_4);
    std::string line = line_of(r);
    std::string prefix = head_of(line, 11);
    EXPECT_EQ(line.substr(prefix.size(), strlen(c.columns)), c.columns) << c.text_4;
  }
}

TEST(Line, TextsThatFillTheirFieldStopAtItsEnd) {
  RawRecord r = worked_example();
  // Every text field full, no NUL anywhere in it; the next field begins
  // right after with bytes that must not leak into the text.
  r.text(14, 32, std::string(32, 'a')).text(46, 50, std::string(50, 'b'));
  r.text(96, 50, std::string(50, 'c')).text(146, 50, std::string(50, 'd'));
  r.u8(196, 0x41);
  std::string line = line_of(r);
  EXPECT_EQ(head_of(line, 13), "002A,1,0,2,C,ABC123,3,17," + std::string(32, 'a') + "," +
                                   std::string(50, 'b') + "," + std::string(50, 'c') + "," +
                                   std::string(50, 'd') + ",41,");
}

TEST(Line, DatesAndTimes) {
  RawRecord r = worked_example();
  r.stamp(197, {59, 59, 23, 31, 12, 5, 0xEE, 20}).stamp(205, {0, 0, 0, 1, 1, 0, 0, 255});
  std::string line = line_of(r);
  std::string after = line.substr(head_of(line, 15).size());  // "unknown,0,0," is three
  EXPECT_EQ(head_of(after, 4), "23:59:59,12/31/2005,00:00:00,01/01/25500,");
}

TEST(Line, LargeNumbers) {
  RawRecord r = worked_example();
  r.u32(213, 0xFFFFFFFF).u32(217, 0x80000000).u8(221, 1).entry(0, 4000000000u, 1, 0xFF, 0xFF);
  std::string line = line_of(r);
  EXPECT_NE(line.find(",4294967295,2147483648,1,4000000000,1,FF,FF\n"), std::string::npos) << line;
}

TEST(Line, EntryCountAboveTheBlockIsLimited) {
  RawRecord r = worked_example();
  r.u8(221, 200);
  for (size_t i = 0; i < 29; ++i) r.entry(i, 0, 0, 0, 0);
  std::string line = line_of(r);
  std::string tail;
  for (int i = 0; i < 29; ++i) tail += i < 28 ? "0,0,00,0," : "0,0,00,0\n";
  EXPECT_EQ(line.substr(line.size() - tail.size() - 3), "1d," + tail);
}

TEST(Line, LongLinesAreCutToTheirBlock) {
  RawRecord r = worked_example();
  r.text(14, 32, std::string(32, 'a')).text(46, 50, std::string(50, 'b'));
  r.text(96, 50, std::string(50, 'c')).text(146, 50, std::string(50, 'd'));
  r.u8(221, 29);
  for (size_t i = 0; i < 29; ++i) r.entry(i, 4000000000u, 4000000000u, 0xAB, 0xCD);
  size_t cut = 0;
  std::string line = line_of(r, &cut);
  // The whole line, built by hand, is longer than a block.
  std::string whole = head_of(line, 13) + "13:04:05,06/15/1996,13:06:40,06/15/1996,2,4096,1d,";
  for (int i = 0; i < 29; ++i)
    whole += i < 28 ? "4000000000,4000000000,AB,CD," : "4000000000,4000000000,AB,CD\n";
  ASSERT_GT(whole.size(), 511u);
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(cut, whole.size() - 511);
  EXPECT_EQ(line.substr(0, 510), whole.substr(0, 510));
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(formatter.y_buf.buf[511], '\0');
}

TEST(Line, LinesAtTheEdgeOfTheBlock) {
  // Grow the line one character at a time (text_1) over entries of 21
  // characters each, and watch it pass 511.
  bool saw_full = false, saw_one_over = false;
  for (size_t k = 15; k <= 29; ++k) {
    for (size_t t = 0; t <= 20; ++t) {
      RawRecord r = worked_example();
      r.text(14, 32, std::string(t, 'a')).u8(221, k);
      for (size_t i = 0; i < k; ++i) r.entry(i, 1000000, 1000000, 0xAB, 0xC);
      size_t cut = 99;
      std::string line = line_of(r, &cut);
      size_t whole = line.size() + cut;
      EXPECT_EQ(line.back(), '\n');
      EXPECT_LE(line.size(), 511u);
      EXPECT_EQ(cut, whole > 511 ? whole - 511 : 0);
      if (whole == 511) saw_full = true;
      if (whole == 512) {
        saw_one_over = true;
        EXPECT_EQ(line.substr(line.size() - 5), ",AB,\n") << line;
      }
    }
  }
  EXPECT_TRUE(saw_full);
  EXPECT_TRUE(saw_one_over);
}

// The line as the format strings give it, through the C library's own
// conversions, for records within a block's room (no cut).
std::string printf_line(const RawRecord& r) {
  const unsigned char* b = r.b.data();
  auto u16 = [&](size_t o) { return static_cast<unsigned>(b[o] << 8 | b[o + 1]); };
  auto u32 = [&](size_t o) {
    return static_cast<unsigned long>(static_cast<uint32_t>(b[o]) << 24 | b[o + 1] << 16 |
                                      b[o + 2] << 8 | b[o + 3]);
  };
  auto text = [&](size_t o, int w) {
    return std::string(reinterpret_cast<const char*>(b + o),
                       strnlen(reinterpret_cast<const char*>(b + o), w));
  };
  char p[600];
  std::string line;
  auto put = [&](int n) { line.append(p, static_cast<size_t>(n)); };
  put(snprintf(p, sizeof p, "%2.4X,%1.1X,%1.1X,%1.1X,%1.1X,%1.6s,%1.1x,%d,", u16(0), b[2], b[3],
               b[4], b[5], text(6, 6).c_str(),
               static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(b[12]))), b[13]));
  put(snprintf(p, sizeof p, "%s,%s,%s,", text(14, 32).c_str(), text(46, 50).c_str(),
               text(96, 50).c_str()));
  put(text(146, 4) == "unkn" ? snprintf(p, sizeof p, "unknown,0,0,")
                             : snprintf(p, sizeof p, "%s,", text(146, 50).c_str()));
  put(snprintf(p, sizeof p, "%1.1x,", b[196]));
  for (size_t o : {197, 205}) {
    put(snprintf(p, sizeof p, "%2.2u:%2.2u:%2.2u,", b[o + 2], b[o + 1], b[o]));
    put(snprintf(p, sizeof p, "%2.2u/%2.2u/%2.2u%2.2u,", b[o + 4], b[o + 3], b[o + 7], b[o + 5]));
  }
  unsigned count = b[221] > 29 ? 29 : b[221];
  put(snprintf(p, sizeof p, "%lu,%lu,%x,", u32(213), u32(217), count));
  for (unsigned i = 0; i < count; ++i) {
    size_t o = 222 + 10 * i;
    put(snprintf(p, sizeof p, i + 1 < count ? "%lu,%lu,%2.2X,%1.1X," : "%lu,%lu,%2.2X,%1.1X\n",
                 u32(o), u32(o + 4), b[o + 8], b[o + 9]));
  }
  return line;
}

// A record of values at the edges of each conversion and of any values:
// entry_count below entries_below (the entries a block holds filled in),
// text_2 to text_4 of at most text_most characters.
RawRecord random_record(std::mt19937& rnd, unsigned entries_below, size_t text_most) {
  auto any = [&](unsigned below) { return static_cast<unsigned>(rnd() % below); };
  const uint32_t edges[] = {0,   1,   9,    10,    15,    16,         99,        100,
                            255, 256, 4095, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
  auto value = [&] {
    return any(2) != 0 ? edges[any(std::size(edges))] : static_cast<uint32_t>(rnd());
  };
  auto some_text = [&](size_t width) {
    std::string s(any(static_cast<unsigned>(width) + 1), 'x');
    for (char& c : s) c = static_cast<char>(32 + any(95));
    return s;
  };
  RawRecord r;
  r.u16(0, value() & 0xFFFF);
  for (size_t o : {2, 3, 4, 5, 12, 13, 196}) r.u8(o, value() & 0xFF);
  r.text(6, 6, some_text(6))
      .text(14, 32, some_text(32))
      .text(46, 50, some_text(text_most))
      .text(96, 50, some_text(text_most));
  r.text(146, 50, any(4) == 0 ? "unknown,1,2" : some_text(text_most + 4));
  for (size_t o : {197, 205})
    r.stamp(o, {any(256), any(256), any(256), any(256), any(256), any(256), 0, any(256)});
  r.u32(213, value()).u32(217, value());
  unsigned count = any(entries_below);
  r.u8(221, count);
  for (unsigned i = 0; i < count && i < 29; ++i)
    r.entry(i, value(), value(), value() & 0xFF, value() & 0xFF);
  return r;
}

TEST(Line, EveryConversionAgreesWithItsFormatString) {
  std::mt19937 rnd(1996);
  for (int n = 0; n < 2000; ++n) {
    RawRecord r = random_record(rnd, 8, 8);
    std::string want = printf_line(r);
    ASSERT_LE(want.size(), 511u);
    size_t cut = 99;
    ASSERT_EQ(line_of(r, &cut), want) << n;
    ASSERT_EQ(cut, 0u);
  }
}

// Long lines end among their usage entries, anywhere in a piece: the line is
// what the format strings give cut to 511 characters, a cut line with entries
// still ends in its newline, and the last piece is the whole last one.
TEST(Line, CutLinesAgreeWithTheFormatStringsCutToTheirBlock) {
  std::mt19937 rnd(2026);
  int cut_lines = 0;
  for (int n = 0; n < 2000; ++n) {
    RawRecord r = random_record(rnd, 32, 46);
    std::string want = printf_line(r);
    size_t want_cut = 0;
    if (want.size() > 511) {
      want_cut = want.size() - 511;
      want.resize(511);
      if (r.b[221] > 0) want.back() = '\n';
      ++cut_lines;
    }
    size_t cut = 99;
    ASSERT_EQ(line_of(r, &cut), want) << n;
    ASSERT_EQ(cut, want_cut) << n;
    std::string whole = printf_line(r);
    std::string last = whole.substr(whole.find_last_of(',', whole.size() - 2) + 1);
    ASSERT_EQ(formatter.wk_buf.c_str(), last) << n;
    ASSERT_EQ(formatter.len, static_cast<int>(last.size() + 1)) << n;
  }
  EXPECT_GT(cut_lines, 200);
}

}  // namespace
