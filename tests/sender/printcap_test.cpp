#include "sender/printcap.h"

#include <string>

#include "sender_fixture.h"

namespace {

class PrintcapTest : public SenderTest {
 protected:
  // Looks printer up and returns the value of key ("<absent>" for -1).
  std::string lookup(const char* printer, const char* key) {
    std::string name = std::string("lp=") + printer;
    if (find_printcap_entry(name.c_str()) != 0) return "<no entry>";
    FixedText<256> v;
    int r = get_string(key, v);
    if (r == -1) return "<absent>";
    EXPECT_EQ(static_cast<size_t>(r), v.size());
    return v.c_str();
  }
};

TEST_F(PrintcapTest, EntryIsFoundByItsLpFieldOnly) {
  write_printcap(
      "lp1|first:\\\n\t:lp=lp10:_n=1.1.1.1:\n"
      "lp1|second:\\\n\t:lp=lp:_n=2.2.2.2:\n"
      "third:\\\n\t:lp=lp1:_n=3.3.3.3:\n"
      "fourth:\\\n\t:lp=lp1:_n=4.4.4.4:\n");
  EXPECT_EQ(lookup("lp1", "_n="), "3.3.3.3");
  EXPECT_EQ(lookup("first", "_n="), "<no entry>");
  EXPECT_EQ(lookup("lp2", "_n="), "<no entry>");
  EXPECT_EQ(sender.pcfp, nullptr);  // closed when not found
}

TEST_F(PrintcapTest, SearchReportsFileAndEntryPosition) {
  write_printcap("a:\\\n\t:lp=a:_n=1.1.1.1:\nb:\\\n\t:lp=b:_n=2.2.2.2:\n");
  ASSERT_EQ(find_printcap_entry("lp=b"), 0);
  EXPECT_EQ(log(),
            "         Printcap file: " + root_ + "/etc/printcap\n         Printcap position 23\n");
  EXPECT_EQ(sender.device_offset, 23);
}

TEST_F(PrintcapTest, MissingPrintcapIsNotFound) {
  EXPECT_EQ(find_printcap_entry("lp=x"), -1);
  EXPECT_EQ(log(), "");
}

TEST_F(PrintcapTest, CommentLinesAreInvisible) {
  write_printcap(
      "# lp=lp1:_n=9.9.9.9:\n"
      "p:\\\n"
      "# :_n=8.8.8.8: a comment inside the entry\n"
      "\t:lp=lp1:\\\n"
      "#:_p=1:\n"
      "\t:_n=1.2.3.4:_p=9100:\n");
  EXPECT_EQ(lookup("lp1", "_n="), "1.2.3.4");
  EXPECT_EQ(lookup("lp1", "_p="), "9100");
}

TEST_F(PrintcapTest, ValueCases) {
  write_printcap(
      "p:\\\n"
      "\t:lp=p:_pp=3:sd=/var/spool/p:\\\n"
      "\t:_s=:  _ban=enabled:x_tray=2:\\\n"
      "\t:_ps=a#b:\n"
      "next:\\\n\t:lp=q:_p=1:\n");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"_pp=", "3"},
      {"_p=", "<absent>"},  // a partial "_" match drops the rest of the field
      {"sd=", "/var/spool/p"},
      {"_s=", ""},            // present, empty
      {"_ban=", "enabled"},   // "_" keys are found after leading blanks...
      {"_tray=", "2"},        // ...and after any other characters in a field
      {"tray=", "<absent>"},  // plain keys only at the start of a field
      {"_ps=", "a#b"},        // "#" inside a line is an ordinary character
  };
  for (const Case& c : cases) EXPECT_EQ(lookup("p", c.key), c.want) << c.key;
}

TEST_F(PrintcapTest, PresentButEmptyReturnsZero) {
  write_printcap("p:\\\n\t:lp=p:_s=:\n");
  ASSERT_EQ(find_printcap_entry("lp=p"), 0);
  FixedText<80> v;
  v.assign("old");
  EXPECT_EQ(get_string("_s=", v), 0);
  EXPECT_TRUE(v.empty());
}

TEST_F(PrintcapTest, OneBlankLineBetweenEntriesIsToleratedTwoAreNot) {
  write_printcap("a:\\\n\t:lp=a:_n=1.1.1.1:\n\nb:\\\n\t:lp=b:_n=2.2.2.2:\n");
  EXPECT_EQ(lookup("b", "_n="), "2.2.2.2");
  write_printcap("a:\\\n\t:lp=a:_n=1.1.1.1:\n\n\nb:\\\n\t:lp=b:_n=2.2.2.2:\n");
  EXPECT_EQ(lookup("b", "_n="), "<absent>");
}

TEST_F(PrintcapTest, PredecessorWithoutFinalColonLeaksItsValues) {
  // The entry start is only moved by a line that ends in ":".
  write_printcap("a:\\\n\t:lp=a:_n=1.1.1.1\nb:\\\n\t:lp=b:_n=2.2.2.2:\n");
  EXPECT_EQ(lookup("b", "_n="), "1.1.1.1\nb");
}

TEST_F(PrintcapTest, LookupNeverReadsPastItsEntry) {
  // a's last field has no closing ":", so a lookup that skips it meets the
  // entry's end inside the field: b's values are never a's.
  write_printcap("a:\\\n\t:lp=a:_n=1.1.1.1\nb:\\\n\t:lp=b:_p=9100:sd=/var/spool/b:\n");
  for (const char* key : {"_p=", "sd="}) EXPECT_EQ(lookup("a", key), "<absent>") << key;
}

TEST_F(PrintcapTest, EndOfFileInsideAValueIsAFormatError) {
  write_printcap("p:\\\n\t:lp=p:_s=abc");
  ASSERT_EQ(find_printcap_entry("lp=p"), 0);
  FixedText<80> v;
  EXPECT_EQ(get_string("_s=", v), 0);
  EXPECT_TRUE(v.empty());
  EXPECT_NE(log().find("00:00:00 Format error in printcap entry _s=\n"), std::string::npos);
}

TEST_F(PrintcapTest, ValueLongerThanItsBufferIsRefusedNotCut) {
  write_printcap("p:\\\n\t:lp=p:_s=" + std::string(80, 'x') + ":_p=1:\n");
  ASSERT_EQ(find_printcap_entry("lp=p"), 0);
  FixedText<80> v;
  EXPECT_EQ(get_string("_s=", v), -2);
  EXPECT_TRUE(v.empty());
  FixedText<81> w;
  EXPECT_EQ(get_string("_s=", w), 80);
}

TEST(ConvertString, Cases) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"\\E&l1O", "\x1b&l1O"},
      {"0x0c", "\f"},
      {"0x41", "A"},
      {"0x141", "A"},  // low 8 bits
      {"0x", ""},      // no digits: the byte 0, an empty text
      {"0x00", ""},
      {"\\033x", "\x1bx"},
      {"\\0101", "\b1"},  // at most three octal digits, the first included
      {"\\101", "A"},
      {"\\38",
       "\x03"
       "8"},  // octal stops at a non-octal digit
      {"^[", "^["},
      {"^M^m^a", "\r\r\x01"},
      {"\\\\\\^\\b\\f\\n\\r\\t", "\\^\b\f\n\r\t"},
      {"\\q", "\\"},     // unknown escape: the backslash stays, the character goes
      {"ab\\", "ab\\"},  // trailing backslash stays
      {"a\\000b", "a"},  // a decoded NUL ends the text
      {"\\Ex\\", "\x1bx\\"},
  };
  for (const Case& c : cases) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    convert_string(buf);
    EXPECT_EQ(std::string(buf), c.want) << c.in;
  }
}

}  // namespace
