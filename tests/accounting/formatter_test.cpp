// The report line of one record, built by the formatter from records laid
// out byte by byte.
#include <gtest/gtest.h>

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
  EXPECT_EQ(head_of(line, 13),
            "002A,1,0,2,C,ABC123,3,17," + std::string(32, 'a') + "," + std::string(50, 'b') +
                "," + std::string(50, 'c') + "," + std::string(50, 'd') + ",41,");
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
  EXPECT_NE(line.find(",4294967295,2147483648,1,4000000000,1,FF,FF\n"), std::string::npos)
      << line;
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
  for (int i = 0; i < 29; ++i) whole += i < 28 ? "4000000000,4000000000,AB,CD," :
                                                  "4000000000,4000000000,AB,CD\n";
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

}  // namespace
