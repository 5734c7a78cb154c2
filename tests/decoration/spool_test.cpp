// The spool directory and the entry's decoration keys, read from printcap
// entries of our own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sender/printcap.h"
#include "sender/spool.h"
#include "sender/state.h"
#include "support.h"

namespace {

// Runs one table of printcap entries through the lookup and the spool settings step, then checks
// the shared sender state. Each case writes a small printcap under a temporary root, presets the
// sender fields that influence the outcome, calls find_printcap_entry and then
// spool_directory_settings, and compares paths, delay, flags, filter parameters and log. The
// lookup has to succeed first, because the settings are taken from the entry it found.
struct SpoolCase;
// googletest picks this up by argument-dependent lookup when it prints a parameter; without it a
// failing case would appear as the raw bytes of the struct.
void PrintTo(const SpoolCase& c, std::ostream* os);

// The table fills this by position, so a field added or moved here must be matched in every case.
struct SpoolCase {
  const char* name;
  std::string fields;  // the entry's fields after "lp=lp1"
  int local_ban, local_rsa;
  const char* filter_option;  // filter_name before the printcap was read ("" = none)
  int result;
  std::string spool;  // the directory the four paths are made from; "" = none
  int post_delay, funny_filter;
  const char* filter_parms;  // after the lookup; the run starts with " -x 1"
  std::vector<std::string> log;
};

void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.name; }

class SpoolSettings : public ::testing::TestWithParam<SpoolCase> {
 protected:
  // sender is global and outlives the fixture, so it is reset here to keep one case's values out
  // of the next.
  void SetUp() override {
    setenv("KOR_ROOT", root.path.c_str(), 1);
    reset_sender(root / "job.log");
    make_dir(root / "etc");
  }
  // The printcap stream may still be open after a test. Clearing the pointer after fclose keeps
  // later code from using or closing a dead stream.
  void TearDown() override {
    if (sender.pcfp != nullptr) fclose(sender.pcfp);
    sender.pcfp = nullptr;
    unlink((root / "etc/printcap").c_str());
    unsetenv("KOR_ROOT");
  }
  TempDir root;
};

TEST_P(SpoolSettings, FillsTheDecorationFields) {
  const SpoolCase& c = GetParam();
  // The lookup key "lp=lp1" stands on the continued second line, behind a comment line and two
  // names, so every case also exercises joining lines.
  write_file(root / "etc/printcap",
             "# lab printers\nlab|Lab laser:\\\n\t:lp=lp1:_n=10.1.2.3:" + c.fields + "\n");
  sender.local_ban = c.local_ban;
  sender.local_rsa = c.local_rsa;
  sender.filter_name.assign(c.filter_option);
  sender.filter_option = *c.filter_option != '\0';  // as "filter=" leaves it
  // Stands in for a filter name taken from the entry. filter_option stays 0 here, which is what
  // separates "_fp=no" clearing the parameters from the option case, where " -x 1" survives.
  if (sender.filter_name.empty() && c.fields.find("_f=") != std::string::npos)
    sender.filter_name.assign("cat -v");
  sender.filter_parms.assign(" -x 1");
  ASSERT_EQ(find_printcap_entry("lp=lp1"), 0);
  EXPECT_EQ(spool_directory_settings(), c.result);
  const std::string& s = c.spool;
  // The temporary string lives until the comparison ends, so its c_str() is still valid there. On
  // failure the paths are expected empty, not half filled.
  EXPECT_EQ(sender.banner_p, s.empty() ? "" : (s + "/.banner").c_str());
  EXPECT_EQ(sender.rsa_p, s.empty() ? "" : (s + "/.rsa").c_str());
  EXPECT_EQ(sender.control, s.c_str());
  EXPECT_EQ(sender.spooling, s.empty() ? "" : (s + "/lock").c_str());
  EXPECT_EQ(sender.post_delay, c.post_delay);
  EXPECT_EQ(sender.funny_filter, c.funny_filter);
  EXPECT_EQ(sender.filter_parms, c.filter_parms);
  // Lines with the padded "Printcap" prefix are dropped, so the cases list just the remaining
  // messages.
  std::vector<std::string> log;
  for (const std::string& line : log_lines(log_text()))
    if (line.rfind("         Printcap", 0) != 0) log.push_back(line);
  EXPECT_EQ(log, c.log);
}

// The longest directory whose "/.banner" path still fits its 256 bytes.
const std::string long_dir = "/" + std::string(246, 'd');

// A missing or empty "sd=" fails only when a banner or header is wanted. The length limit counts
// the final null: 247 characters of directory plus 8 for "/.banner" plus 1 make 256, and one more
// "d" gives -1. "_post" without a number leaves the delay at 3, while "_post=5" sets 5; it also
// sets funny_filter to 1 unless "sh" is present, as in the case with 12 and 0. Case names become
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpoolSettings,
    ::testing::Values(
        SpoolCase{"spool_directory",
                  "sd=/var/spool/lp1:",
                  1,
                  1,
                  "",
                  0,
                  "/var/spool/lp1",
                  3,
                  0,
                  " -x 1",
                  {}},
        SpoolCase{"spool_directory_without_banner",
                  "sd=/var/spool/lp1:",
                  0,
                  0,
                  "",
                  0,
                  "/var/spool/lp1",
                  3,
                  0,
                  " -x 1",
                  {}},
        SpoolCase{"no_spool_directory_no_banner", "sh:", 0, 0, "", 0, "", 3, 0, " -x 1", {}},
        SpoolCase{"banner_needs_spool_directory",
                  "sh:",
                  1,
                  0,
                  "",
                  -1,
                  "",
                  3,
                  0,
                  " -x 1",
                  {"@ FATAL ERROR -  no spooling dir in the printcap entry"}},
        SpoolCase{"header_needs_spool_directory",
                  "sd=:",
                  0,
                  1,
                  "",
                  -1,
                  "",
                  3,
                  0,
                  " -x 1",
                  {"@ FATAL ERROR -  no spooling dir in the printcap entry"}},
        SpoolCase{"longest_spool_directory",
                  "sd=" + long_dir + ":",
                  1,
                  0,
                  "",
                  0,
                  long_dir,
                  3,
                  0,
                  " -x 1",
                  {}},
        SpoolCase{"spool_directory_too_long",
                  "sd=" + long_dir + "d:",
                  1,
                  0,
                  "",
                  -1,
                  "",
                  3,
                  0,
                  " -x 1",
                  {"@ FATAL ERROR -  value too long for sd="}},
        SpoolCase{"post_with_delay", "sd=/s:_post=5:", 0, 0, "", 0, "/s", 5, 1, " -x 1", {}},
        SpoolCase{
            "post_with_header_flag", "sd=/s:_post=12:sh:", 0, 0, "", 0, "/s", 12, 0, " -x 1", {}},
        SpoolCase{"post_bare", "_post:", 0, 0, "", 0, "", 3, 1, " -x 1", {}},
        SpoolCase{"post_equals_only", "_post=:", 0, 0, "", 0, "", 3, 1, " -x 1", {}},
        SpoolCase{"printcap_filter_without_parameters",
                  "_f=cat -v:_fp=no:",
                  0,
                  0,
                  "",
                  0,
                  "",
                  3,
                  0,
                  "",
                  {}},
        SpoolCase{"printcap_filter_with_parameters",
                  "_f=cat -v:_fp=enable:",
                  0,
                  0,
                  "",
                  0,
                  "",
                  3,
                  0,
                  " -x 1",
                  {}},
        SpoolCase{"option_filter_keeps_parameters",
                  "_f=cat -v:_fp=no:",
                  0,
                  0,
                  "tr a-z A-Z",
                  0,
                  "",
                  3,
                  0,
                  " -x 1",
                  {}},
        SpoolCase{
            "empty_fp_keeps_parameters", "_f=cat -v:_fp=:", 0, 0, "", 0, "", 3, 0, " -x 1", {}}),
    [](const ::testing::TestParamInfo<SpoolCase>& i) { return std::string(i.param.name); });

}  // namespace
