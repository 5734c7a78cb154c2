/*
 * Feeds argument lists to the option parser and checks what they leave in the global sender state.
 * The fixture's parse() puts the program, printer and job names in front, so a test lists only the
 * options it is about. Settings pile up in sender from one parse to the next, so a test that
 * parses twice calls fresh_state() or resets the field in between. Number reading and the flag
 * lookup are also tested directly, without a full parse.
 */
#include "sender/options.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "sender_fixture.h"

namespace {

class OptionsTest : public SenderTest {
 protected:
  // Parsing starts at index 3, behind the program, printer and job names. The pointers in argv_
  // lead into the strings of args_, so they are taken only after the insert, which may move those
  // strings. No null pointer closes the list; the count alone bounds it.
  void parse(std::vector<std::string> args) {
    args_ = {"korsend", "lp1", "job1"};
    args_.insert(args_.end(), args.begin(), args.end());
    argv_.clear();
    for (auto& a : args_) argv_.push_back(a.data());
    parse_options(static_cast<int>(argv_.size()), argv_.data(), 3, korsend_options,
                  korsend_options_count, korsend_flags, korsend_flag_count);
  }
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

TEST_F(OptionsTest, FlagsSwitchTheirSettings) {
  parse({"-q", "-ld", "-text", "-terse", "-tc", "-hex", "-pc"});
  EXPECT_EQ(sender.do_queue, 0);
  EXPECT_EQ(sender.killlog, 0);
  EXPECT_EQ(sender.binary_data, 1);
  EXPECT_EQ(sender.binary_parm, 1);
  EXPECT_EQ(sender.verbose, 1);
  EXPECT_EQ(sender.trust_complete, 0);
  EXPECT_EQ(sender.hexdump, 1);
  EXPECT_EQ(sender.do_cap, 0);
}

// Near misses must change nothing: a longer word, another case, a lone dash, a flag with a value,
// and values that are one character short or long of "enabled".
TEST_F(OptionsTest, FlagsMatchWholeWordsOnly) {
  parse({"-qq", "-Q", "-", "-text=enabled", "ban=enabled2", "text=enable", "rsa=enabledx"});
  SenderState fresh;
  EXPECT_EQ(sender.do_queue, fresh.do_queue);
  EXPECT_EQ(sender.binary_parm, 0);
  EXPECT_EQ(sender.local_ban, 0);
  EXPECT_EQ(sender.local_rsa, 0);
}

// binary_parm becomes 1 for text=enabled just as for -text: it records that the mode was given,
// while binary_data holds which one. retry=4 is stored as 5 because the first connection counts
// too.
TEST_F(OptionsTest, ValuesAreStoredAsGivenAndLaterOnesWin) {
  parse({"log=/var/spool/x",
         "lognm=/tmp/a.log",
         "dd=\\E",
         "pt=^D",
         "ps=\\033[?",
         "pr=OK",
         "pi=-5",
         "cd=7",
         "filter=/bin/cat",
         "pcf=/p",
         "scf=/s",
         "ident=ACME",
         "pcs=PRE",
         "scs=SUF",
         "ban=enabled",
         "rsa=enabled",
         "type=ps",
         "service=S1",
         "phyport=3",
         "text=enabled",
         "retry=4",
         "pcs=PRE2"});
  EXPECT_STREQ(sender.file_template.c_str(), "/var/spool/x");
  EXPECT_STREQ(sender.logfile.c_str(), "/tmp/a.log");
  EXPECT_EQ(sender.special_log, 1);
  EXPECT_STREQ(sender.delay_trigger.c_str(), "\\E");  // decoded later, not here
  EXPECT_STREQ(sender.poll_trigger.c_str(), "^D");
  EXPECT_STREQ(sender.poll_string.c_str(), "\\033[?");
  EXPECT_STREQ(sender.poll_response.c_str(), "OK");
  EXPECT_EQ(sender.poll_interval, -5);
  EXPECT_EQ(sender.connection_delay, 7);
  EXPECT_STREQ(sender.filter_name.c_str(), "/bin/cat");
  EXPECT_STREQ(sender.poll_pcf.c_str(), "/p");
  EXPECT_STREQ(sender.poll_scf.c_str(), "/s");
  EXPECT_STREQ(sender.brand.c_str(), "ACME");
  EXPECT_STREQ(sender.poll_pcs.c_str(), "PRE2");
  EXPECT_STREQ(sender.poll_scs.c_str(), "SUF");
  EXPECT_EQ(sender.local_ban, 1);
  EXPECT_EQ(sender.local_rsa, 1);
  EXPECT_STREQ(sender.ban_type.c_str(), "ps");
  EXPECT_STREQ(sender.target_service.c_str(), "S1");
  EXPECT_EQ(sender.target_pport, htons(3));
  EXPECT_EQ(sender.binary_data, 0);
  EXPECT_EQ(sender.binary_parm, 1);
  EXPECT_EQ(sender.max_connects, 5);
  EXPECT_TRUE(sender.overlong_key.empty());
}

// Stored is the number of connections, one more than the retries: 9 gives 10, and text that is no
// number reads as 0 and gives 1. Negative values all become -1, for no limit. The largest int
// stays as it is, since adding one would overflow.
TEST_F(OptionsTest, RetryMapping) {
  struct Case {
    const char* arg;
    int max_connects;
  } cases[] = {{"retry=0", 1},  {"retry=-1", -1}, {"retry=-7", -1},
               {"retry=9", 10}, {"retry=x", 1},   {"retry=99999999999", 2147483647}};
  for (const Case& c : cases) {
    // No case expects 0, so an option that was ignored cannot pass on the value left by the case
    // before.
    sender.max_connects = 0;
    parse({c.arg});
    EXPECT_EQ(sender.max_connects, c.max_connects) << c.arg;
  }
}

TEST(DecimalValue, ReadsLikeAtoi) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"12", 12},
               {"  -5x", -5},
               {"+7", 7},
               {"x1", 0},
               {"", 0},
               {"\t3 4", 3},
               {"99999999999", 2147483647},
               {"-99999999999", -2147483647 - 1}};
  for (const Case& c : cases) EXPECT_EQ(decimal_value(c.text), c.value) << c.text;
}

TEST_F(OptionsTest, EverythingAfterFpIsAFilterParameter) {
  parse({"-fp", "-x", "y", "-q"});
  EXPECT_STREQ(sender.filter_parms.c_str(), " -x y -q");
  EXPECT_EQ(sender.do_queue, 1);
}

TEST_F(OptionsTest, FilterParameterBudget) {
  // Each parameter costs its length + 1 of 256; once less than 2 would
  // remain, that one and all later ones are dropped.
  std::string p100(100, 'a'), p52(52, 'b'), p53(53, 'c');
  // After two parameters 256 - 202 = 54 remain; p52 costs 53 and would leave 1, so it is dropped.
  // z would still fit but goes too, as nothing is taken after the first drop.
  parse({"-fp", p100, p100, p52, "z"});  // 101 + 101 + 53 = 255: 1 left, p52 dropped
  EXPECT_EQ(sender.filter_parms.size(), 202u);
  fresh_state();
  parse({"-fp", p100, p100, std::string(51, 'b'), "z"});  // 254 spent, 2 left: kept; z dropped
  EXPECT_EQ(std::string(sender.filter_parms.c_str()),
            " " + p100 + " " + p100 + " " + std::string(51, 'b'));
  EXPECT_EQ(sender.filter_parms.size(), 254u);
  fresh_state();
  parse({"-fp"});
  EXPECT_TRUE(sender.filter_parms.empty());
}

// A refused value leaves its setting at the default and parsing goes on, as pr=ok shows. For pcf=
// the edge lies between 79 characters, kept, and 80, refused.
TEST_F(OptionsTest, OverlongValueIsRefusedAndRemembered) {
  parse({"pcf=" + std::string(80, 'p'), "ps=" + std::string(40, 's'), "pr=ok"});
  EXPECT_TRUE(sender.poll_pcf.empty());
  EXPECT_STREQ(sender.overlong_key.c_str(), "pcf=");  // the first one is reported
  EXPECT_STREQ(sender.poll_response.c_str(), "ok");
  fresh_state();
  parse({"pcf=" + std::string(79, 'p'), "log=" + std::string(66, 'd')});
  EXPECT_EQ(sender.poll_pcf.size(), 79u);
  EXPECT_STREQ(sender.overlong_key.c_str(), "log=");
  EXPECT_STREQ(sender.file_template.c_str(), "/tmp");
}

// Names are looked up without their dash. Only fp answers -1, and an unknown name gives the same 0
// as a known flag, so the result does not tell those two apart.
TEST_F(OptionsTest, FlagResults) {
  EXPECT_EQ(get_flag_argument("fp", korsend_flags, korsend_flag_count), -1);
  EXPECT_EQ(get_flag_argument("q", korsend_flags, korsend_flag_count), 0);
  EXPECT_EQ(get_flag_argument("nonsense", korsend_flags, korsend_flag_count), 0);
}

}  // namespace
