#include "sender/printcap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

TEST_F(PrintcapTest, EntriesAnywhereInALargeFileReadTheSame) {
  // The reader holds the file in blocks; an entry, a field or a value that
  // lies across a block's end, or an entry start in an earlier block, reads
  // as anywhere else, lookup after lookup in any order.
  const std::string other = "o:\\\n\t:lp=o:_n=9.9.9.9:\n";
  const std::string entry =
      "p:\\\n\t:lp=p:_n=1.2.3.4:\\\n\t:_p=9100:sd=/var/spool/p:_s=" + std::string(40, 's') + ":\n";
  std::vector<std::size_t> pads;
  for (std::size_t n = 3900; n < 4100; n += 7) pads.push_back(n);
  for (std::size_t n : {2, 100, 8100, 8150, 8190, 12000}) pads.push_back(n);
  for (std::size_t n : pads) {
    SCOPED_TRACE(n);
    // A long comment line of n bytes, then an entry whose last line ends in ":".
    write_printcap("#" + std::string(n - 2, 'x') + "\n" + other + entry +
                   "q:\\\n\t:lp=q:_n=5.6.7.8:\n");
    ASSERT_EQ(find_printcap_entry("lp=p"), 0);
    EXPECT_EQ(sender.device_offset, static_cast<long>(n + other.size()));
    struct Step {
      const char* key;
      int result;
      const char* value;
    } steps[] = {
        {"sd=", 12, "/var/spool/p"}, {"_n=", 7, "1.2.3.4"}, {"_x=", -1, ""},
        {"_p=", 4, "9100"},          {"_s=", -2, ""},       {"_n=", 7, "1.2.3.4"},
    };
    for (const Step& step : steps) {
      FixedText<16> v;
      EXPECT_EQ(get_string(step.key, v), step.result) << step.key;
      EXPECT_EQ(std::string(v.c_str()), step.value) << step.key;
    }
    FixedText<64> s;
    EXPECT_EQ(get_string("_s=", s), 40);
    fclose(sender.pcfp);
    sender.pcfp = nullptr;
  }
  // An entry longer than a block: every lookup past its long field reads
  // on into the next block and starts again in an earlier one.
  write_printcap(other + "p:\\\n\t:lp=p:_z=" + std::string(9000, 'z') +
                 ":\\\n\t:_n=1.2.3.4:_p=9100:\n");
  ASSERT_EQ(find_printcap_entry("lp=p"), 0);
  for (int round = 0; round < 2; ++round) {
    FixedText<16> v;
    EXPECT_EQ(get_string("_p=", v), 4);
    EXPECT_EQ(std::string(v.c_str()), "9100");
    EXPECT_EQ(get_string("_n=", v), 7);
    EXPECT_EQ(std::string(v.c_str()), "1.2.3.4");
    EXPECT_EQ(get_string("_x=", v), -1);
    EXPECT_EQ(get_string("_z=", v), -2);
  }
}

TEST_F(PrintcapTest, AStreamThatCannotSeekFailsEveryLookup) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char text[] = "p:\\\n\t:lp=p:_n=1.2.3.4:\n";
  ASSERT_EQ(write(fds[1], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fds[1]);
  sender.pcfp = fdopen(fds[0], "r");
  ASSERT_NE(sender.pcfp, nullptr);
  ASSERT_EQ(search_printcap_entry("lp=p"), 0);
  FixedText<16> v;
  EXPECT_EQ(get_string("_n=", v), -1);
  EXPECT_EQ(get_string("_n=", v), -1);
  const std::string refused = "00:00:00 Couldn't seek to position 0 in printcap entry _n=\n";
  EXPECT_EQ(log(), "         Printcap position 0\n" + refused + refused);
}

TEST_F(PrintcapTest, AFileThatGrowsIsReadOnPastItsFormerEnd) {
  write_printcap("p:\\\n\t:lp=p:_n=1.2.3.4:");
  ASSERT_EQ(find_printcap_entry("lp=p"), 0);
  FixedText<16> v;
  EXPECT_EQ(get_string("_s=", v), -1);  // the end of the file ends the entry
  FILE* more = fopen((root_ + "/etc/printcap").c_str(), "a");
  ASSERT_NE(more, nullptr);
  fputs("_s=abc:\n", more);
  fclose(more);
  EXPECT_EQ(get_string("_s=", v), 3);
  EXPECT_EQ(std::string(v.c_str()), "abc");
}

TEST_F(PrintcapTest, TheSuitesOwnPrintcapIsReadWhereverItExists) {
  write_printcap("p:\\\n\t:lp=lp1:_n=1.1.1.1:\n");
  EXPECT_EQ(lookup("lp1", "_n="), "1.1.1.1");
  write_file("/etc/kor/printcap", "k:\\\n\t:lp=lp1:_n=2.2.2.2:\n");
  clear_log();
  EXPECT_EQ(lookup("lp1", "_n="), "2.2.2.2");
  EXPECT_EQ(log(), "         Printcap file: " + root_ +
                       "/etc/kor/printcap\n         Printcap position 0\n");
  // Only the one file counts: a printer it lacks, or a kor printcap that
  // cannot be read, is not looked for in the other.
  EXPECT_EQ(lookup("lp2", "_n="), "<no entry>");
  write_printcap("p:\\\n\t:lp=lp2:_n=1.1.1.1:\n");
  EXPECT_EQ(lookup("lp2", "_n="), "<no entry>");
  std::string kor = root_ + "/etc/kor/printcap";
  for (const char* planted : {"dangling link", "directory"}) {
    ASSERT_EQ(unlink(kor.c_str()) == 0 || rmdir(kor.c_str()) == 0, true);
    if (planted[0] == 'd' && planted[1] == 'a')
      ASSERT_EQ(symlink("nowhere", kor.c_str()), 0);
    else
      ASSERT_EQ(mkdir(kor.c_str(), 0755), 0);
    EXPECT_EQ(lookup("lp2", "_n="), "<no entry>") << planted;
  }
  FixedText<256> path;
  ASSERT_EQ(printcap_path(path), 0);
  EXPECT_EQ(std::string(path.c_str()), kor);
  ASSERT_EQ(rmdir(kor.c_str()), 0);
  EXPECT_EQ(lookup("lp2", "_n="), "1.1.1.1");
}

TEST_F(PrintcapTest, PrintersAreListedOnceInFileOrderWithTheirOwnEntries) {
  write_printcap(
      "# lp=commented:_n=9.9.9.9:\n"
      "a|first:\\\n\t:lp=a:_n=1.1.1.1:\n"
      "b|second:\\\n"
      "# :lp=hidden:\n"
      "\t:lp=b:_s=B:\\\n\t:_n=2.2.2.2:\n"
      "a|again:\\\n\t:lp=a:_n=8.8.8.8:\n"
      "empty:\\\n\t:lp=:_n=7.7.7.7:\n"
      "lp=c:_n=3.3.3.3:\n"
      "long:lp=" +
      std::string(40, 'x') +
      ":_n=6.6.6.6:\n"
      "d:\\\n\t:lp=d:\n");
  std::string listed;
  long from = 0;
  FixedText<32> name;
  FixedText<64> address;
  while (next_printcap_printer(&from, name) == 0) {
    int r = get_string("_n=", address);
    listed += std::string(name.c_str()) + "=" + (r > 0 ? address.c_str() : "-") + " ";
  }
  EXPECT_EQ(listed, "a=1.1.1.1 b=2.2.2.2 c=3.3.3.3 d=- ");
  EXPECT_EQ(sender.pcfp, nullptr);
  // Without a printcap there is nothing to list.
  write_printcap("");
  ASSERT_EQ(unlink((root_ + "/etc/printcap").c_str()), 0);
  from = 0;
  EXPECT_EQ(next_printcap_printer(&from, name), -1);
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
