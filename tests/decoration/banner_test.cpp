// Banner files and the accounting header, made from spool directories of our
// own and compared byte for byte.
#include "sender/banner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sender/state.h"
#include "support.h"

namespace {

// Builds a small spool directory under a temporary root, points the global sender at it, runs
// make_banner() and compares the files and log lines it leaves. The lock file's second line names
// the control file, whose lines supply host, user, job, class and file name. From these come a
// plain text banner for type "PCL" or a PostScript one between template files, and on request an
// accounting header. Because sender is global and make_banner() changes it, tests that loop over
// cases call SetUp() again before each one.
const std::string X80(80, 'X');
// The first letter of a line selects the field and the rest is its value: "Palice" gives the user
// "alice". The expected texts in text_banner() and definitions() are built on these values.
const std::vector<std::string> job_lines = {
    "Hwork.example",       "Palice",      "JQuarterly report",  "CA", "Lalice",
    "fdfA042work.example", "Nreport.txt", "UdfA042work.example"};

// Fixture with a complete, working job. The temporary root belongs to the test and not to SetUp(),
// so repeated SetUp() calls work in the same directory.
class Banner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prefixes the template paths, so /usr/kor/bin/psbsd1 is looked up below the temporary root
    // and not on the machine. TearDown() removes it again because the environment is shared by the
    // whole process.
    setenv("KOR_ROOT", root.path.c_str(), 1);
    // Comes before the assignments, which set up the job on top of the reset state. Loops that
    // compare the whole log also rely on it starting empty here.
    reset_sender(root / "job.log");
    spool = root / "spool";
    make_spool(spool, "cfA042work.example", job_lines);
    sender.banner_p.assign((spool + "/.banner").c_str());
    sender.rsa_p.assign((spool + "/.rsa").c_str());
    // Starts as the bare directory; make_banner() extends it with the control file's name, which
    // TextBanner checks.
    sender.control.assign(spool.c_str());
    sender.spooling.assign((spool + "/lock").c_str());
    sender.local_ban = 1;
    // The value carries its own blank and line end. The text banner copies both, while the
    // PostScript string keeps the blank and drops the line end.
    sender.banner_printer.assign(" lp1\n");
    sender.banner_ip.assign(" 10.1.2.3, Port: 9100\n");
  }
  void TearDown() override { unsetenv("KOR_ROOT"); }

  // Templates that show where each one lands in the banner file.
  void marker_templates() {
    make_dir(root / "usr");
    make_dir(root / "usr/kor");
    make_dir(root / "usr/kor/bin");
    for (const char* name : {"psbsd1", "psbsd2", "psbsd3"})
      write_file(root / (std::string("usr/kor/bin/") + name), std::string("%") + name + "\n");
  }
  std::string banner() { return read_file(spool + "/.banner"); }

  TempDir root;
  std::string spool;
};

// The text banner as a PCL printer receives it.
std::string text_banner(const std::string& brand, const std::string& tray,
                        const std::string& job_tray, bool duplex) {
  // The banner's tray sequence comes first and the job's tray sequence last, after the form feed,
  // so the banner page and the job that follows can draw from different trays.
  std::string b = tray + X80 + "\n\r";
  b += brand + " Korvane Printer: lp1\n \r\n";
  b += "Printer IP:  10.1.2.3, Port: 9100\n \r\n";
  b += "HOST: work.example\r\n";
  b += "USER: alice\r\n";
  b += "FILE: report.txt\r\n";
  b += "JOB: Quarterly report\r\n";
  b += "CLASS: A\r\n";
  // The day is padded to two columns, hence two blanks before the 5.
  b += "DATE: Mar  5 14:07:09 2024\n\r\n";
  b += brand + " BSD Banner Page\r\n";
  b += X80 + "\r\n\f";
  // In duplex the back of the sheet gets a page of its own, so the job does not start on the back
  // of the banner.
  if (duplex) b += "Duplex Banner Page Back Side\n\f";
  return b + job_tray;
}

// tray and job_tray are indexes into the sender's tray table, not printer tray numbers: index 3
// must come out as "5H" and index 9 as "10H". log lists the complete expected log, empty when both
// indexes are in the table.
struct TextCase {
  const char* name;
  const char* brand;
  int tray, job_tray, duplex;
  const char* tray_bytes;
  const char* job_tray_bytes;
  std::vector<std::string> log;
};

// GoogleTest finds this through the argument's namespace and prints the case name on failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextBanner : public Banner, public ::testing::WithParamInterface<TextCase> {};

TEST_P(TextBanner, IsWrittenByteForByte) {
  const TextCase& c = GetParam();
  // Only this exact spelling selects the text banner; the PostScript cases include "pcl" and
  // "PCL5".
  sender.ban_type.assign("PCL");
  sender.brand.assign(c.brand);
  sender.tray_index = c.tray;
  sender.dtray_index = c.job_tray;
  sender.duplex = c.duplex;
  make_banner();
  EXPECT_EQ(banner(), text_banner(c.brand, c.tray_bytes, c.job_tray_bytes, c.duplex));
  EXPECT_EQ(log_lines(log_text()), c.log);
  EXPECT_EQ(sender.control, (spool + "/cfA042work.example").c_str());
}

// 15 is the last index in the table and 16 the first beyond it. An index outside, negative ones
// included, falls back to tray 0 and logs a line, separately for the banner tray and the default
// tray.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextBanner,
    ::testing::Values(TextCase{"defaults", "Korvane", 0, 0, 0, "\033&l0H", "\033&l0H", {}},
                      TextCase{"trays", "Korvane", 3, 9, 0, "\033&l5H", "\033&l10H", {}},
                      TextCase{"last_trays", "Korvane", 15, 2, 0, "\033&l16H", "\033&l4H", {}},
                      TextCase{"duplex", "Korvane", 1, 0, 1, "\033&l1H", "\033&l0H", {}},
                      TextCase{"empty_brand", "", 0, 0, 0, "\033&l0H", "\033&l0H", {}},
                      TextCase{"trays_outside_table",
                               "Korvane",
                               16,
                               -1,
                               0,
                               "\033&l0H",
                               "\033&l0H",
                               {"         Tray 16 is not in the tray table, tray 0 used",
                                "         Default tray -1 is not in the tray table, tray 0 used"}}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

// The block expected between the two templates. The tray is a bare number and the other values are
// PostScript strings in parentheses. The file name comes before the job name here, as in the text
// banner, but there is no class.
std::string definitions(const std::string& tray) {
  return "/B_tray " + tray +
         " def\n"
         "/Req_id ( 10.1.2.3, Port: 9100) def\n"
         "/Host_n (work.example) def\n"
         "/user_name (alice) def\n"
         "/file_name (report.txt) def\n"
         "/app (Quarterly report) def\n"
         "/Pr ( lp1) def\n"
         "/xdate (Mar  5 14:07:09 2024) def\n";
}

// b_tray is the number expected for index tray, again looked up: 4 gives 1, 6 gives 3 and 9 gives
// 6. The type varies to show that it does not alter the PostScript output.
struct PsCase {
  const char* name;
  const char* type;
  int tray, duplex;
  const char* b_tray;
  const char* last_template;
};

void PrintTo(const PsCase& c, std::ostream* os) { *os << c.name; }

class PostScriptBanner : public Banner, public ::testing::WithParamInterface<PsCase> {};

TEST_P(PostScriptBanner, DefinitionsSitBetweenTheTemplates) {
  const PsCase& c = GetParam();
  marker_templates();
  sender.ban_type.assign(c.type);
  sender.tray_index = c.tray;
  sender.duplex = c.duplex;
  make_banner();
  // The marker templates contain just their own names, so this one comparison proves which
  // templates were used, their order and that nothing else was written.
  EXPECT_EQ(banner(), "%psbsd1\n" + definitions(c.b_tray) + "%" + c.last_template + "\n");
  // The full path shows that the KOR_ROOT prefix was put in front of the fixed template path.
  EXPECT_EQ(sender.post1, (root.path + "/usr/kor/bin/psbsd1").c_str());
  EXPECT_EQ(sender.banner_date, "Mar  5 14:07:09 2024");
}

// Duplex changes the closing template from psbsd2 to psbsd3 and leaves the opening one alone.
INSTANTIATE_TEST_SUITE_P(Cases, PostScriptBanner,
                         ::testing::Values(PsCase{"empty_type", "", 0, 0, "0", "psbsd2"},
                                           PsCase{"lower_case_pcl", "pcl", 2, 0, "2", "psbsd2"},
                                           PsCase{"ps", "PS", 4, 0, "1", "psbsd2"},
                                           PsCase{"pcl5", "PCL5", 9, 0, "6", "psbsd2"},
                                           PsCase{"duplex", "", 6, 1, "3", "psbsd3"}),
                         [](const ::testing::TestParamInfo<PsCase>& i) {
                           // GoogleTest makes this part of the test's name, so case names must be
                           // unique and consist of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST_F(Banner, PostScriptTrayOutsideTableFallsBackToTrayZero) {
  marker_templates();
  // The first index past this table: 9 still works in the cases above. The table is shorter than
  // the text banner's, which accepts 15.
  sender.tray_index = 10;
  make_banner();
  EXPECT_EQ(banner(), "%psbsd1\n" + definitions("0") + "%psbsd2\n");
  EXPECT_EQ(log_lines(log_text()),
            std::vector<std::string>{"         Tray 10 is not in the tray table, tray 0 used"});
}

// Job, user, host and file names come from the spooler's control file: a name
// that closes its string must not become PostScript of its own.
TEST_F(Banner, ControlFileValuesCannotLeaveTheirStrings) {
  marker_templates();
  // Replaces the fixture's control file under the same name, so the lock file still leads to it.
  make_spool(spool, "cfA042work.example",
             {"Hh\\ost", "P(alice", "Jx) def /app (pwned) def showpage (", "CA", "L", "f",
              "Nback\\) slash"});
  make_banner();
  std::string b = banner();
  EXPECT_NE(b.find("/Host_n (h\\\\ost) def\n"), std::string::npos);
  EXPECT_NE(b.find("/user_name (\\(alice) def\n"), std::string::npos);
  // Backslashes and both parentheses get a backslash in front. Unescaped, the ")" after "x" would
  // close the string and the rest would run as PostScript; escaped, the whole name stays one value
  // of /app.
  EXPECT_NE(b.find("/app (x\\) def /app \\(pwned\\) def showpage \\() def\n"), std::string::npos);
  EXPECT_NE(b.find("/file_name (back\\\\\\) slash) def\n"), std::string::npos);
}

TEST_F(Banner, AccountingHeaderNamesClientJobAndApplication) {
  // The job id is copied as it stands, including its "job=" part. Empty values leave their labels
  // and tabs in place, so the header keeps its layout even for a control file of bare letters.
  struct {
    const char* job_id;
    std::vector<std::string> control;
    const char* header;
  } cases[] = {
      {"job=4242", job_lines,
       "*#QEN$JOB-HEADER\tCLIENT: alice\tJOB: job=4242\tAPPLICATION: report.txt, 0, 0 \n"},
      {"", job_lines, "*#QEN$JOB-HEADER\tCLIENT: alice\tJOB: \tAPPLICATION: report.txt, 0, 0 \n"},
      {"job=7",
       {"Hh", "P", "J", "C", "L", "f", "N"},
       "*#QEN$JOB-HEADER\tCLIENT: \tJOB: job=7\tAPPLICATION: , 0, 0 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id);
    // Runs once more on top of the framework's own call, since the previous case left its job id
    // and control file name in sender.
    SetUp();
    make_spool(spool, "cfA042work.example", c.control);
    sender.ban_type.assign("PCL");
    sender.local_rsa = 1;
    sender.job_id_str.assign(c.job_id);
    make_banner();
    EXPECT_EQ(read_file(spool + "/.rsa"), c.header);
  }
}

TEST_F(Banner, NoAccountingHeaderUnlessAskedFor) {
  sender.ban_type.assign("PCL");
  // The fixture does set the header's path, so the missing file shows that the path alone does not
  // request it; local_rsa does.
  make_banner();
  EXPECT_TRUE(exists(spool + "/.banner"));
  EXPECT_FALSE(exists(spool + "/.rsa"));
}

// Control files as Debian's lpr writes them: H P J C, an L line unless the
// entry has "sh", T for -p, M for -m, one format line per copy and U and N per
// data file. Each field is the first line of its letter.
TEST_F(Banner, ControlFilesAreReadByLetter) {
  const std::string d = "dfA042work.example";
  // When a letter repeats, the first line wins: "Hother" is ignored and two files give
  // "first.txt". In the long line, "H" and 254 letters fill one read of 255, so the next read
  // starts exactly at "Pmallory", which must not become the user. The lines with a NUL byte need
  // an explicit length, or the literal would be cut there.
  struct {
    const char* name;
    std::vector<std::string> lines;
    std::string host, person, job, cls, file;
  } cases[] = {
      {"sh, one file",
       {"Hwork.example", "Palice", "Jreport.txt", "Cwork.example", "f" + d, "U" + d, "Nreport.txt"},
       "work.example",
       "alice",
       "report.txt",
       "work.example",
       "report.txt"},
      {"banner user line",
       {"Hwork.example", "Palice", "Jreport.txt", "Cwork.example", "Lalice", "f" + d, "U" + d,
        "Nreport.txt"},
       "work.example",
       "alice",
       "report.txt",
       "work.example",
       "report.txt"},
      {"title and mail",
       {"Hwork.example", "Palice", "Jreport.txt", "CA", "Lalice", "TQ3 figures", "Malice", "f" + d,
        "U" + d, "Nreport.txt"},
       "work.example",
       "alice",
       "report.txt",
       "A",
       "report.txt"},
      {"two copies",
       {"Hwork.example", "Palice", "Jreport.txt", "CA", "Lalice", "f" + d, "f" + d, "U" + d,
        "Nreport.txt"},
       "work.example",
       "alice",
       "report.txt",
       "A",
       "report.txt"},
      {"two files",
       {"Hwork.example", "Palice", "Jfirst.txt", "CA", "Lalice", "fdfA042work.example",
        "UdfA042work.example", "Nfirst.txt", "fdfB042work.example", "UdfB042work.example",
        "Nsecond.txt"},
       "work.example",
       "alice",
       "first.txt",
       "A",
       "first.txt"},
      {"standard input",
       {"Hwork.example", "Pbob", "J", "Cwork.example", "Lbob", "l" + d, "U" + d, "N "},
       "work.example",
       "bob",
       "",
       "work.example",
       " "},
      {"letters out of order, no class",
       {"Palice", "Nreport.txt", "Hwork.example", "Hother", "JQ3"},
       "work.example",
       "alice",
       "Q3",
       "",
       "report.txt"},
      // 255 characters a read: the field keeps 254 and the rest of the line
      // is not taken for a P line.
      {"long line",
       {"H" + std::string(254, 'h') + "Pmallory", "Palice", "JQ3", "CA", "Nx"},
       std::string(254, 'h'),
       "alice",
       "Q3",
       "A",
       "x"},
      {"short file", {"Honly", "Ptwo"}, "only", "two", "", "", ""},
      // A line ends at its newline whatever it holds: a NUL byte ends the
      // field's text, not the line, and the next line is read as one.
      {"NUL inside a line",
       {std::string("Hho\0st", 6), "Palice", std::string("J\0", 2), "CA", "Nx"},
       "ho",
       "alice",
       "",
       "A",
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_spool(spool, "cfA042work.example", c.lines);
    sender.ban_type.assign("PCL");
    make_banner();
    // Fields are compared in full, so a lone blank as file name must survive and a missing letter
    // must leave an empty field, not the previous case's value.
    EXPECT_EQ(sender.banner_host, c.host.c_str());
    EXPECT_EQ(sender.banner_person, c.person.c_str());
    EXPECT_EQ(sender.banner_job, c.job.c_str());
    EXPECT_EQ(sender.banner_class, c.cls.c_str());
    EXPECT_EQ(sender.banner_name, c.file.c_str());
  }
}

// Banner values in the PostScript templates' Latin-1, character by character.
TEST_F(Banner, PostScriptValuesAreLatin1) {
  // A valid sequence becomes one character: C3 BC is U+00FC and gives FC, while characters above
  // FF give a single "?". A malformed sequence is taken byte by byte, with 80 to 9F turned into
  // "?": E0 80 A8 gives E0, "?", A8. Decoding such an overlong form as "(" would create a
  // parenthesis that the input does not contain.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"alice\t(x)", "alice\t(x)"},
      {"M\xc3\xbcller, Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m\xc2\xa0\xc3\xbf",
       "M\xfcller, Zo\xeb \xc5ngstr\xf6m\xa0\xff"},
      {"\xc5\x81ukasz", "?ukasz"},                                // U+0141: not in Latin-1
      {"\xe6\x97\xa5\xe6\x9c\xac.txt \xe2\x82\xac", "??.txt ?"},  // CJK, the euro sign
      {"\xf0\x9f\x98\x80!", "?!"},                                // four bytes, one character
      {"\xc2\x85|\x85|\x9f", "?|?|?"},                            // C1 controls, coded or bare
      {"M\xfcller caf\xe9", "M\xfcller caf\xe9"},                 // Latin-1 already
      {"\xc3", "\xc3"},                                           // cut short at the end
      {"\xe2\x82x", "\xe2?x"},                                    // cut short inside
      {"\xc0\xa8\xc1\xa9", "\xc0\xa8\xc1\xa9"},  // overlong "(" and ")" stay no parentheses
      {"\xe0\x80\xa8", "\xe0?\xa8"},             // "(" in three bytes: Latin-1 bytes, no "("
      {"\xf0\x80\x80\xa9", "\xf0??\xa9"},        // ")" in four bytes: the same
      {"\xe0\x9f\xbf", "\xe0?\xbf"},             // U+07FF in three bytes
      {"\xf0\x8f\xbf\xbf", "\xf0?\xbf\xbf"},     // U+FFFF in four bytes
      {"\xed\xa0\x80", "\xed\xa0?"},             // a surrogate
      {"\xf4\x90\x80\x80", "\xf4???"},           // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string got;
    // latin1_char() moves p past the bytes it used, which is why the loop has no step of its own.
    for (const char* p = c.in; *p != '\0';) got += latin1_char(p);
    EXPECT_EQ(got, c.out) << c.in;
  }
}

// The PostScript banner gets Latin-1, the text banner the bytes as they are.
TEST_F(Banner, OnlyThePostScriptBannerConvertsNames) {
  const std::vector<std::string> lines = {
      "Hwork.example", "PM\xc3\xbcller", "J\xe6\x97\xa5(1)", "CA", "f", "N\xc3\xa9t\xc3\xa9.txt"};
  marker_templates();
  make_spool(spool, "cfA042work.example", lines);
  make_banner();
  std::string ps = banner();
  // The job name shows both steps together: the three-byte character becomes "?" and the
  // parentheses after it are escaped.
  EXPECT_NE(
      ps.find("/user_name (M\xfcller) def\n/file_name (\xe9t\xe9.txt) def\n/app (?\\(1\\)) def\n"),
      std::string::npos)
      << ps;
  SetUp();
  // SetUp() has just put the standard job back, so the control file with the non-ASCII names must
  // be written again.
  make_spool(spool, "cfA042work.example", lines);
  sender.ban_type.assign("PCL");
  make_banner();
  std::string text = banner();
  EXPECT_NE(
      text.find("USER: M\xc3\xbcller\r\nFILE: \xc3\xa9t\xc3\xa9.txt\r\nJOB: \xe6\x97\xa5(1)\r\n"),
      std::string::npos)
      << text;
}

// get_bd() works in place on sender.b_temp. It removes the first character and one line end if
// there is one, and keeps blanks: "J two words \n" becomes " two words ". Empty input and a lone
// line end both give an empty string.
TEST_F(Banner, GetBdDropsCommandLetterAndLineEnd) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"Hhost\n", "host"},
               {"P\n", ""},
               {"Nno line end", "no line end"},
               {"", ""},
               {"\n", ""},
               {"J two words \n", " two words "}};
  for (const auto& c : cases) {
    sender.b_temp.assign(c.in);
    get_bd();
    EXPECT_EQ(sender.b_temp, c.out) << c.in;
  }
}

TEST_F(Banner, CleanBufClearsExactlyCount) {
  char buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  clean_buf(buf, 5);
  // The explicit lengths matter, as the cleared bytes would otherwise end both strings at once.
  // The last three letters prove that nothing past the count is touched.
  EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0\0fgh", 8));
}

// Every failure is logged and leaves the job without a fresh banner; none
// ends the run.
TEST_F(Banner, FailuresAreLoggedAndWriteNoBanner) {
  const std::string F = "@ FATAL ERROR -  ";
  struct {
    const char* name;
    // Breaks one part of a working job. It is a plain function pointer, so the lambdas cannot
    // capture anything and get the spool directory as an argument.
    void (*arrange)(const std::string& spool);
    std::vector<std::string> log;  // "$" stands for the spool directory
    // Whether the accounting header is still made. It is once the control file could be read, even
    // if the banner itself then fails; without a control file neither file appears.
    bool rsa;
  } cases[] = {
      {"no spooling directory",
       [](const std::string&) { sender.spooling.clear(); },
       {F + "No spooling directory to obtain banner id", F + "could not open spool file: "},
       false},
      {"no lock file",
       [](const std::string& s) { unlink((s + "/lock").c_str()); },
       {F + "could not open spool file: $/lock"},
       false},
      {"no control file",
       [](const std::string& s) { write_file(s + "/lock", "4711\ncfA999work.example\n"); },
       {F + "could not open control file: $/cfA999work.example"},
       false},
      {"lock file of one line",
       [](const std::string& s) { write_file(s + "/lock", "4711\n"); },
       {F + "spool file names no control file: $/lock"},
       false},
      {"control file outside the spool directory",
       [](const std::string& s) { write_file(s + "/lock", "4711\n../cfA042work.example\n"); },
       {F + "spool file names no control file: $/lock"},
       false},
      {"banner file cannot be created",
       [](const std::string& s) { sender.banner_p.assign((s + "/missing/.banner").c_str()); },
       {F + "can notopen banner file: $/missing/.banner"},
       true},
      {"no templates",
       [](const std::string&) { sender.ban_type.clear(); },
       {F + "could not open banner template: #/usr/kor/bin/psbsd1",
        F + "banner file not written: $/.banner"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sender.ban_type.assign("PCL");
    sender.local_rsa = 1;
    // Must come after the settings above, since some cases undo them: clearing ban_type selects
    // the PostScript banner, whose templates this test never creates.
    c.arrange(spool);
    make_banner();
    std::vector<std::string> want;
    for (std::string line : c.log) {
      // Repeats until no marker is left, with "#" standing for the temporary root. The temporary
      // path itself must therefore contain neither character, or the loops would not end.
      for (std::size_t at; (at = line.find('$')) != std::string::npos;) line.replace(at, 1, spool);
      for (std::size_t at; (at = line.find('#')) != std::string::npos;)
        line.replace(at, 1, root.path);
      want.push_back(line);
    }
    EXPECT_EQ(log_lines(log_text()), want);
    // A partly written banner must not remain either, as when the templates turn out to be
    // missing.
    EXPECT_FALSE(exists(spool + "/.banner"));
    EXPECT_EQ(exists(spool + "/.rsa"), c.rsa);
  }
}

TEST_F(Banner, MakeBanWithoutControlFileSaysSo) {
  // Skips make_banner(), which normally fills in the control file's path. With the path empty,
  // both the missing name and the failed open are logged, the second with nothing after its colon.
  sender.control.clear();
  make_ban();
  EXPECT_EQ(log_lines(log_text()),
            (std::vector<std::string>{"@ FATAL ERROR -  No control file to obtain banner data",
                                      "@ FATAL ERROR -  can notopen control file: "}));
  EXPECT_FALSE(exists(spool + "/.banner"));
}

// The banner file lives in a shared directory: it is never written through a
// link someone else planted.
TEST_F(Banner, BannerFileIsNotWrittenThroughALink) {
  write_file(root / "victim", "keep me");
  // Asserted because without the link in place the victim would survive in any case and the test
  // would prove nothing.
  ASSERT_EQ(symlink((root / "victim").c_str(), (spool + "/.banner").c_str()), 0);
  sender.ban_type.assign("PCL");
  make_banner();
  EXPECT_EQ(read_file(root / "victim"), "keep me");
}

// Names planted in the spool directory where the banner and the accounting
// header go: the file behind each keeps every byte, the refusal is logged
// after the usual failure line, and the job goes on without the file.
TEST_F(Banner, PlantedSpoolFilesAreRefused) {
  const std::string F = "@ FATAL ERROR -  ";
  using kor_test::Plant;
  struct {
    const char* name;
    bool rsa;  // planted at .rsa, else at .banner
    Plant plant;
    const char* refused;
  } cases[] = {
      {"link at the banner", false, Plant::symbolic_link, "a symbolic link"},
      {"link at the accounting header", true, Plant::symbolic_link, "a symbolic link"},
      {"second name at the banner", false, Plant::second_name, "a file with more than one name"},
      {"FIFO at the accounting header", true, Plant::fifo, "not a regular file"},
      {"another user's banner", false, Plant::foreign_file, "a file of another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sender.ban_type.assign("PCL");
    sender.local_rsa = 1;
    std::string victim = root / "victim", planted = spool + (c.rsa ? "/.rsa" : "/.banner");
    write_file(victim, "precious\n");
    // Earlier cases leave banners, headers or planted names in the same directory. unlink()
    // removes just the name, so a file behind a link is not affected.
    unlink((spool + "/.banner").c_str());
    unlink((spool + "/.rsa").c_str());
    // Returns false when the name could not be planted. That is accepted solely for the foreign
    // file; for the other kinds it counts as a failure.
    if (!kor_test::plant(planted, victim, c.plant)) {
      EXPECT_EQ(c.plant, Plant::foreign_file);  // only root can give a file away
      continue;
    }
    make_banner();
    std::string failed =
        c.rsa ? "could not create resource accounting file: " : "can notopen banner file: ";
    std::string what = c.rsa ? "resource accounting file " : "banner file ";
    std::vector<std::string> lines = log_lines(log_text());
    std::vector<std::string> want = {F + failed + planted,
                                     F + "refused " + what + planted + ": " + c.refused};
    // Guards the range below, which needs two lines. Later log lines are not compared.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), want);
    EXPECT_EQ(read_file(victim), "precious\n");
    // A FIFO has no stored bytes to compare, and opening one for reading would normally wait for a
    // writer.
    if (c.plant != Plant::fifo) {
      EXPECT_EQ(read_file(planted), "precious\n");
    }
    // The other file is made as usual.
    EXPECT_TRUE(exists(spool + (c.rsa ? "/.banner" : "/.rsa")));
  }
}

}  // namespace
