/*
 * Checks how get_server_info merges a printcap entry with the values already in the global sender
 * state. A typical case writes an entry for printer p, sets sender fields as a command line would
 * have left them, runs the lookup, then compares the fields and the captured log. Some settings
 * keep the earlier value, others are replaced even when the entry lacks the key, so presets must
 * come after any state reset and before the lookup. The last tests call kor::inet_addr directly,
 * without the fixture.
 */
#include "sender/settings.h"

#include "transport/transport.h"

#include <arpa/inet.h>
#include <unistd.h>

#include "sender_fixture.h"

namespace {

class SettingsTest : public SenderTest {
 public:
  // Gives the address in network byte order, the form sender.target_address holds. It is public
  // because the InetAddr tests call it from outside the fixture.
  static uint32_t addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
  }

 protected:
  // Looks the printer up with the current revision's keys.
  static int server_info(const char* printer) {
    return get_server_info(printer, korsend_printcap_keys, korsend_printcap_keys_count);
  }

  // An entry for printer p with the given fields (each without colons).
  void entry(const std::string& fields) {
    // The closing colon ends the last field, so fields must not bring its own. The entry starts at
    // byte 0 of the file and is found by lp=p, not by the names before the first colon.
    write_printcap("p|printer:\\\n\t:lp=p:" + fields + ":\n");
  }
};

// The whole log is compared, so a valid value that began to log a line of its own would fail here.
// Ports are decimal text in the entry and network byte order in the state.
TEST_F(SettingsTest, FullEntryLogsExactly) {
  entry("_n=192.9.200.1:_p=2501:_pp=1:_s=S1:_q=disable:_ld=keep:_tc=disable:_text=disable");
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_EQ(log(),
            "00:00:00 Printer Name is lp=p\n"
            "         Printcap file: " +
                root_ +
                "/etc/printcap\n"
                "         Printcap position 0\n");
  EXPECT_EQ(sender.target_address, addr("192.9.200.1"));
  EXPECT_EQ(sender.target_tport, htons(2501));
  EXPECT_EQ(sender.target_pport, htons(1));
  EXPECT_STREQ(sender.target_service.c_str(), "S1");
  EXPECT_EQ(sender.do_queue, 0);
  EXPECT_EQ(sender.killlog, 0);
  EXPECT_EQ(sender.trust_complete, 0);
  EXPECT_EQ(sender.binary_data, 1);
  EXPECT_STREQ(sender.banner_printer.c_str(), " p\n");
  EXPECT_EQ(sender.pcfp, nullptr);
}

// Each preset differs from the entry's value for the same setting, so the final value shows which
// side won. The three log lines are searched for as one text and must follow each other directly,
// in this order.
TEST_F(SettingsTest, CommandLineValuesThatWin) {
  entry("_n=1.2.3.4:_p=9100:_pp=2:_s=S2:_f=/bin/false:_ps=P2:_pt=T2:_pi=9:_pr=R2:_dd=D2");
  sender.target_pport = htons(3);
  sender.target_service.assign("S1");
  sender.filter_name.assign("/bin/cat");
  sender.poll_string.assign("P1");
  sender.poll_trigger.assign("T1");
  sender.poll_interval = -5;
  sender.poll_response.assign("R1");
  sender.delay_trigger.assign("D1");
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_NE(log().find("         Physical port passed, ignoring printcap\n"
                       "         Service name passed, ignoring printcap\n"
                       "         Filter parameter passed, ignoring printcap\n"),
            std::string::npos);
  EXPECT_EQ(sender.target_pport, htons(3));
  EXPECT_STREQ(sender.target_service.c_str(), "S1");
  EXPECT_STREQ(sender.filter_name.c_str(), "/bin/cat");
  EXPECT_STREQ(sender.poll_string.c_str(), "P1");
  EXPECT_STREQ(sender.poll_trigger.c_str(), "T1");
  EXPECT_EQ(sender.poll_interval, -5);
  EXPECT_STREQ(sender.poll_response.c_str(), "R1");
  EXPECT_STREQ(sender.delay_trigger.c_str(), "D1");
}

// The opposite rule: the entry decides even by silence. _scs=, _cd= and _type= replace their
// presets, while the keys it lacks leave poll_pcs, poll_pcf and brand empty instead of keeping
// OLD, /pcf and ACME.
TEST_F(SettingsTest, PrintcapValuesThatWinEvenWhenAbsent) {
  entry("_n=1.2.3.4:_scs=NEW:_cd=4:_type=ps");
  sender.poll_pcs.assign("OLD");
  sender.poll_scs.assign("OLD");
  sender.poll_pcf.assign("/pcf");
  sender.brand.assign("ACME");
  sender.connection_delay = 9;
  sender.ban_type.assign("txt");
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_TRUE(sender.poll_pcs.empty());
  EXPECT_STREQ(sender.poll_scs.c_str(), "NEW");
  EXPECT_TRUE(sender.poll_pcf.empty());
  EXPECT_TRUE(sender.brand.empty());
  EXPECT_EQ(sender.connection_delay, 4);
  EXPECT_STREQ(sender.ban_type.c_str(), "ps");
}

// max_connects is the _retry= number plus one: 0 gives 1, -1 gives 0 and -5 gives -4. Switch words
// must match in full: "disabled" is a bad value for _q=, so it is logged and queuing stays on, yet
// the lookup still succeeds.
TEST_F(SettingsTest, SwitchValues) {
  struct Case {
    const char* fields;
    int local_ban, max_connects, do_queue, binary_data, poll_interval;
    const char* line;  // a bad-value line expected in the log, or ""
  } cases[] = {
      {"_ban=no", 0, 0, 1, 0, 0, ""},
      {"_ban=", 1, 0, 1, 0, 0, ""},  // empty: the command line's value stays
      {"_retry=0", 1, 1, 1, 0, 0, ""},
      {"_retry=-1", 1, 0, 1, 0, 0, ""},
      {"_retry=-5", 1, -4, 1, 0, 0, ""},
      {"_q=disabled", 1, 0, 1, 0, 0, "         Bad queuing printcap entry\n"},
      {"_ld=yes", 1, 0, 1, 0, 0, "         Bad log disposal printcap entry\n"},
      {"_text=enabled", 1, 0, 1, 0, 0, "         Bad text flag in printcap\n"},
      {"_tc=no", 1, 0, 1, 0, 0, "         Bad termination connect flag in printcap\n"},
      {"_text=disable:_pi=-3", 1, 0, 1, 1, -3, ""},
  };
  for (const Case& c : cases) {
    // Both resets are needed for each row, or a setting or bad-value line from an earlier row
    // could decide this one.
    fresh_state();
    clear_log();
    entry(std::string("_n=1.2.3.4:sd=/var/spool/p:") + c.fields);
    sender.local_ban = 1;  // as "ban=enabled" left it
    ASSERT_EQ(server_info("p"), 0) << c.fields;
    EXPECT_EQ(sender.local_ban, c.local_ban) << c.fields;
    EXPECT_EQ(sender.max_connects, c.max_connects) << c.fields;
    EXPECT_EQ(sender.do_queue, c.do_queue) << c.fields;
    EXPECT_EQ(sender.binary_data, c.binary_data) << c.fields;
    EXPECT_EQ(sender.poll_interval, c.poll_interval) << c.fields;
    if (*c.line) {
      EXPECT_NE(log().find(c.line), std::string::npos) << c.fields;
    }
  }
}

// binary_parm marks the data mode as already chosen. Without it _text=disable would set
// binary_data to 1, as in SwitchValues; with it the 0 stays.
TEST_F(SettingsTest, DataModeFromCommandLineIgnoresPrintcap) {
  entry("_n=1.2.3.4:_text=disable");
  sender.binary_parm = 1;
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_EQ(sender.binary_data, 0);
}

TEST_F(SettingsTest, LookupFailures) {
  struct Case {
    const char* printcap;
    const char* fatal;
  } cases[] = {
      {"", "No printcap entry for device"},
      {"p:\\\n\t:lp=p:_p=9100:\n", "could not resolve printer name and no IP in printcap"},
      {"p:\\\n\t:lp=p:_n=printer.example:\n",
       "could not resolve printer name and no IP in printcap"},
      {"p:\\\n\t:lp=p:_n=255.255.255.255:\n",
       "could not resolve printer name and no IP in printcap"},
      {"p:\\\n\t:lp=p:_n=1.2.3.4:_pcs="
       "0123456789012345678901234567890123456789"
       "0123456789012345678901234567890123456789:\n",
       "value too long for _pcs="},
  };
  for (const Case& c : cases) {
    fresh_state();
    clear_log();
    // Removes the previous row's file, so the row with empty text runs with no printcap at all.
    unlink((root_ + "/etc/printcap").c_str());
    if (*c.printcap) write_printcap(c.printcap);
    EXPECT_EQ(server_info("p"), -1) << c.printcap;
    EXPECT_NE(log().find(std::string("FATAL ERROR -  ") + c.fatal + "\n"), std::string::npos)
        << log();
    // The stream must be closed on failure too; the next fresh_state would otherwise drop the
    // pointer to it.
    EXPECT_EQ(sender.pcfp, nullptr);
  }
}

TEST_F(SettingsTest, EntryWithoutServerPortLeavesItZero) {
  entry("_n=1.2.3.4");
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_EQ(sender.target_tport, 0);
}

// With do_cap at 0 the printer name itself has to be the address, and no printcap is written here.
// A name that is not one ends the process with status 2, so that call runs in a child process.
TEST_F(SettingsTest, PrintcapSearchOff) {
  sender.do_cap = 0;
  ASSERT_EQ(server_info("10.1.2.3"), 0);
  EXPECT_EQ(sender.target_address, addr("10.1.2.3"));
  EXPECT_NE(log().find("         Printcap search disabled\n"), std::string::npos);
  EXPECT_EXIT(server_info("printer1"), ::testing::ExitedWithCode(2), "");
}

// The target already exists, so this also covers renaming over an old file. log() still reads the
// fixture's temporary stream, not either of the named files.
TEST_F(SettingsTest, LogIsRenamedFromPrintcap) {
  std::string old_name = root_ + "/old.log", new_name = root_ + "/new.log";
  write_file("/old.log", "");
  write_file("/new.log", "stale");
  sender.logfile.assign(old_name.c_str());
  entry("_n=1.2.3.4:_lognm=" + new_name);
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_STREQ(sender.logfile.c_str(), new_name.c_str());
  EXPECT_NE(access(old_name.c_str(), F_OK), 0);
  EXPECT_EQ(access(new_name.c_str(), F_OK), 0);
  EXPECT_NE(log().find("         log file renamed to " + new_name + "\n"), std::string::npos);
}

// special_log marks the log name as given by the caller, which makes the lookup pass over _lognm=.
TEST_F(SettingsTest, LogNameFromCommandLineKeepsPrintcapsAway) {
  std::string name = root_ + "/given.log";
  write_file("/given.log", "");
  sender.logfile.assign(name.c_str());
  sender.special_log = 1;
  entry("_n=1.2.3.4:_lognm=" + root_ + "/other.log");
  ASSERT_EQ(server_info("p"), 0);
  EXPECT_STREQ(sender.logfile.c_str(), name.c_str());
}

// The first number lands in the lowest byte in memory, which is network order on any host. Fewer
// than four numbers give 0xffffffff, while text after the fourth is ignored.
TEST(InetAddr, DottedAddresses) {
  EXPECT_EQ(kor::inet_addr("192.9.200.1"), SettingsTest::addr("192.9.200.1"));
  uint32_t v = kor::inet_addr("192.9.200.1");
  unsigned char bytes[4];
  memcpy(bytes, &v, 4);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(kor::inet_addr("192.9.200"), 0xffffffffu);
  EXPECT_EQ(kor::inet_addr("1.2.3.4junk"), SettingsTest::addr("1.2.3.4"));
  EXPECT_EQ(kor::inet_addr("host"), 0xffffffffu);
}

// A leading zero does not mean octal: 010 is 10, not 8, and 08 is valid. The expected addresses
// are written without the zeros because inet_pton may refuse them.
TEST(InetAddr, NumbersAreDecimalWhateverTheirLeadingZeros) {
  EXPECT_EQ(kor::inet_addr("127.0.0.010"), SettingsTest::addr("127.0.0.10"));
  EXPECT_EQ(kor::inet_addr("010.001.0.08"), SettingsTest::addr("10.1.0.8"));
  EXPECT_EQ(kor::inet_addr("0x7f.0.0.1"), 0xffffffffu);  // "0" then "x": not four numbers
}

}  // namespace
