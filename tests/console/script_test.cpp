// The script feeder: script files, the terminal and the escape character.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console/console.h"
#include "console_harness.h"

namespace {

// cs.inp tells where lines come from: 0 is standard input, above 0 an open script, which falls
// back to 0 when it is used up.
class Feeder : public ::testing::Test {
 protected:
  void SetUp() override { cs = ConsoleState{}; }
  void TearDown() override {
    if (cs.inp > 0) close(cs.inp);
    cs = ConsoleState{};
  }
  void script(const std::string& text) {
    path = temp_file(text);
    cs.inp = open(path.c_str(), O_RDONLY);
    cs.timer = script_timer;
  }
  // Every line getline gives, with terminal as standard input; what was
  // shown goes to shown, what was said on standard error to said.
  std::vector<std::string> lines(const std::string& terminal) {
    std::vector<std::string> got;
    // Reads past the end of the script into the terminal text and stops there, so a test gets both
    // sources in one list.
    with_stdin(terminal, [&] {
      said = capture_fd(2, [&] {
        shown = capture_fd(1, [&] {
          while (getline(cs.buf) == 1) got.push_back(cs.buf);
        });
      });
    });
    return got;
  }
  std::string path, shown, said;
};

using Lines = std::vector<std::string>;

TEST_F(Feeder, ScriptCommentsEmptyLinesAndCarriageReturns) {
  script("# set up the port\nshow port 1\n\nA\rB\n#last\n");
  // Comment lines are shown but not returned, a line feed becomes CR, and an empty line is a bare
  // CR that still counts.
  EXPECT_EQ(lines(""), (Lines{"show port 1\r", "\r", "A\rB\r"}));
  EXPECT_EQ(shown, "# set up the port\n#last\n");
  EXPECT_EQ(cs.inp, 0);
  EXPECT_EQ(cs.timer, terminal_timer);
}

TEST_F(Feeder, HashIsOnlyACommentAtTheStartOfAScriptLine) {
  script("a#b\n");
  EXPECT_EQ(lines("#typed\n"), (Lines{"a#b\r", "#typed\r"}));
  EXPECT_EQ(shown, "");
}

TEST_F(Feeder, LastScriptLineWithoutLineFeedStartsTheTypedLine) {
  script("one\ntwo");
  // The unfinished two stays in the line when input moves to the terminal, and more completes it.
  EXPECT_EQ(lines("more\n"), (Lines{"one\r", "twomore\r"}));
}

TEST_F(Feeder, CommentAtEndOfFileWithoutLineFeed) {
  script("x\n#tail");
  EXPECT_EQ(lines("y\n"), (Lines{"x\r", "y\r"}));
  EXPECT_EQ(shown, "#tail");
}

TEST_F(Feeder, EscapeInAScriptIsPlainText) {
  // The literal is split because \x1db would be read as one hexadecimal escape.
  script(
      "a\x1d"
      "b\n");
  EXPECT_EQ(lines(""), (Lines{"a\x1d"
                              "b\r"}));
}

TEST_F(Feeder, EscapeWithAMissingFileKeepsTheTerminal) {
  // The text before the escape survives the failed open: ab and rest make one line.
  EXPECT_EQ(lines("ab\x1d /nonexistent/script\nrest\n"), (Lines{"abrest\r"}));
  EXPECT_EQ(shown, "Enter new script file: ");
  EXPECT_EQ(said, "can not open /nonexistent/script\n");
  EXPECT_EQ(cs.timer, terminal_timer);
}

TEST_F(Feeder, EscapeWithAFileMakesItTheInput) {
  std::string s = temp_file("s1\n#note\ns2\n");
  std::vector<std::string> got;
  // The line feed between the escape and the name is skipped like a space.
  with_stdin("\x1d\n" + s + "\nafter\n", [&] {
    shown = capture_fd(1, [&] {
      ASSERT_EQ(getline(cs.buf), 1);
      got.push_back(cs.buf);
      EXPECT_NE(cs.inp, 0);
      EXPECT_EQ(cs.timer, script_timer);
      EXPECT_EQ(cs.fdr, 0);
      while (getline(cs.buf) == 1) got.push_back(cs.buf);
    });
  });
  EXPECT_EQ(got, (Lines{"s1\r", "s2\r", "after\r"}));
  EXPECT_EQ(shown, "Enter new script file: input redirected from " + s + "\n#note\n");
  EXPECT_EQ(cs.timer, terminal_timer);
}

TEST_F(Feeder, OwnEscapeCharacter) {
  cs.escape = '~';
  EXPECT_EQ(lines("a\x1d~/no/such\nb\n"), (Lines{"a\x1d"
                                                 "b\r"}));
  EXPECT_EQ(said, "can not open /no/such\n");
}

TEST_F(Feeder, NoNameAfterTheEscape) {
  // The input ends before a name comes, so the x already typed is not returned either.
  EXPECT_EQ(lines("x\x1d   "), Lines{});
  EXPECT_EQ(shown, "Enter new script file: ");
}

TEST_F(Feeder, LongLinesAndNamesAreCut) {
  std::string name(200, 'n');
  // 2000 characters are cut to line_cap - 2 plus the CR, and the excess is dropped up to the line
  // feed, so next comes out whole. The name is cut too; it ends at the space, and tail begins a
  // typed line.
  EXPECT_EQ(lines(std::string(2000, 'z') + "\nnext\n\x1d" + name + " tail\n"),
            (Lines{std::string(line_cap - 2, 'z') + "\r", "next\r", "tail\r"}));
  EXPECT_EQ(said, "can not open " + std::string(script_name_cap - 1, 'n') + "\n");
}

TEST_F(Feeder, EndOfTerminalInputEndsEvenWithAPartLine) { EXPECT_EQ(lines("half"), Lines{}); }

}  // namespace
