// kor-printer-app end to end: the app started on the loopback with state
// and spool folders of its own, printers added through its command line,
// korsim as the print server behind them, and ipptool, a real cupsd and a
// headless Chromium as the clients a user would have.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/spooler/spoolers.h"
#include "tests/support/korsim.h"
#include "tests/support/net.h"

namespace kor_test {
namespace {

const std::string app_path = APP_PATH;
const std::string port = "8632";
const std::string base_uri = "ipp://127.0.0.1:" + port + "/ipp/print/";
// Under LeakSanitizer: the framework's own leaks are not the app's.
const Launch::Variable leak_rules = {"LSAN_OPTIONS", "suppressions=" SUPPRESSIONS};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A missing tool skips the test on a developer's machine; under KOR_CI=1
// (where .ci/run installed it) it fails.
#define NEED_TOOL(path, package)                                               \
  do {                                                                         \
    if (access(path, X_OK) != 0) {                                             \
      const char* ci = getenv("KOR_CI");                                       \
      if (ci != nullptr && std::string(ci) == "1") FAIL() << "needs " << path; \
      GTEST_SKIP() << "needs " << path << " (Debian's " << package << ")";     \
    }                                                                          \
  } while (0)

// The app's server, its sub-commands and its IPP answers.
class PrinterApp {
 public:
  explicit PrinterApp(const InstalledRoot& root) : root_(root), dir_(root.path + "/app") {}
  ~PrinterApp() { stop(); }

  // listen: the addresses the server listens on.
  bool start(const std::string& listen = "127.0.0.1") {
    make_dir(dir_, 0700);
    Launch l;
    l.program = app_path;
    l.args = {"server",
              "-o",
              "server-port=" + port,
              "-o",
              "listen-hostname=" + listen,
              "-o",
              "spool-directory=" + dir_ + "/spool",
              "-o",
              "state-file=" + dir_ + "/state/app.state",
              "-o",
              "log-file=" + dir_ + "/app.log",
              "-o",
              "log-level=debug"};
    l.root = root_.path;
    l.env = {leak_rules};
    l.output = dir_ + "/server.out";
    l.error = dir_ + "/server.out";
    if (!server_.start(l)) return false;
    for (int i = 0; i < 100; ++i) {
      if (ipp("get-printers.test", "").status == 0) return true;
      pause_ms(100);
    }
    return false;
  }
  void stop() {
    if (server_.running()) server_.stop(SIGTERM, 10);
  }

  ToolRun command(const std::vector<std::string>& args) const {
    return tool(app_path, args, {{"KOR_ROOT", root_.path}, leak_rules});
  }
  // Adds printer name on kor://device with driver.
  void add(const std::string& name, const std::string& device, const std::string& driver) const {
    ToolRun r = command({"add", "-d", name, "-v", "kor://" + device, "-m", driver});
    ASSERT_EQ(r.status, 0) << r.output << log();
  }
  // ipptool with a test file on printer (""): the system's own URI).
  ToolRun ipp(const std::string& test, const std::string& printer,
              const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args = {"-T", "30", "-tv"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(printer.empty() ? "ipp://127.0.0.1:" + port + "/ipp/system"
                                   : base_uri + printer);
    args.push_back(test);
    return tool("/usr/bin/ipptool", args);
  }
  // Submits file to printer; the job id, or -1.
  int submit(const std::string& printer, const std::string& file,
             const std::vector<std::string>& options = {}) const {
    std::vector<std::string> args = {"submit", "-d", printer};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    ToolRun r = command(args);
    std::size_t dash = r.output.rfind(printer + "-");
    if (r.status != 0 || dash == std::string::npos) return -1;
    return atoi(r.output.c_str() + dash + printer.size() + 1);
  }
  std::string log() const { return "app log:\n" + read_file(dir_ + "/app.log"); }
  const std::string& dir() const { return dir_; }

 private:
  const InstalledRoot& root_;
  std::string dir_;
  Process server_;
};

// The value ipptool -v shows for attribute name ("" when absent).
std::string attribute(const std::string& output, const std::string& name) {
  std::size_t at = output.find("\n        " + name + " (");
  if (at == std::string::npos) return "";
  at = output.find(" = ", at);
  std::size_t end = output.find('\n', at);
  return output.substr(at + 3, end - at - 3);
}

// An ipptool file that sends operation for job $job_id of the printer $uri.
std::string job_request(const std::string& operation) {
  return "{\n OPERATION " + operation +
         "\n GROUP operation-attributes-tag\n"
         " ATTR charset attributes-charset utf-8\n"
         " ATTR naturalLanguage attributes-natural-language en\n"
         " ATTR uri printer-uri $uri\n ATTR integer job-id $job_id\n"
         " ATTR name requesting-user-name root\n STATUS successful-ok\n}\n";
}

class PrinterAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_namespaces()) GTEST_SKIP() << "needs private namespaces: " << namespace_failure();
    NEED_TOOL("/usr/bin/ipptool", "cups-ipp-utils");
    NEED_TOOL("/usr/bin/gs", "ghostscript");
    root.printcap(
        "p1|queued:\\\n"
        "\t:lp=p1:_n=127.0.0.2:_p=9100:_s=P1:_text=disable:\n"
        "# a comment line with :lp=notaprinter: in it\n"
        "p2|queued, banner:\\\n"
        "\t:lp=p2:_n=127.0.0.2:_p=9100:_s=P2:_text=disable:sd=" +
        root.spool_dir("p2") +
        ":_ban=enabled:_type=PCL:\n"
        "p3|direct, a port nobody serves at first:\\\n"
        "\t:lp=p3:_n=127.0.0.2:_p=9300:_q=disable:_retry=0:_text=disable:\n");
    ASSERT_TRUE(app.start()) << read_file(app.dir() + "/server.out") << app.log();
    jobs_test = root.file("job.test", job_request("Get-Job-Attributes"));
  }

  // log_file: korsim's events go there instead of a pipe, which korsim
  // fills and then waits on when nobody reads its events.
  void start_korsim(std::vector<std::string> extra = {}, Korsim* sim_ = nullptr,
                    const std::string& log_file = "") {
    std::vector<std::string> args = {"--addr=127.0.0.2", "--queue", "--data-port=9100",
                                     "--out=" + root.out(), "--time-limit=200"};
    args.insert(args.end(), extra.begin(), extra.end());
    Korsim& s = sim_ != nullptr ? *sim_ : sim;
    ASSERT_TRUE(s.start(args, log_file)) << s.events();
  }

  // The job's attributes as ipptool shows them.
  std::string job_attributes(const std::string& printer, int id) {
    return app.ipp(jobs_test, printer, {"-d", "job_id=" + std::to_string(id)}).output;
  }
  std::string printer_attributes(const std::string& printer) {
    return app.ipp("get-printer-attributes.test", printer).output;
  }
  // A subscription to the printer's job and printer events, pulled with
  // Get-Notifications; its id, or -1.
  int subscribe(const std::string& printer) {
    std::string test = root.file(
        "subscribe.test",
        "{\n OPERATION Create-Printer-Subscriptions\n GROUP operation-attributes-tag\n"
        " ATTR charset attributes-charset utf-8\n"
        " ATTR naturalLanguage attributes-natural-language en\n"
        " ATTR uri printer-uri $uri\n ATTR name requesting-user-name root\n"
        " GROUP subscription-attributes-tag\n ATTR keyword notify-pull-method ippget\n"
        " ATTR keyword notify-events job-progress,job-state-changed,printer-state-changed\n"
        " STATUS successful-ok\n}\n");
    std::string got = attribute(app.ipp(test, printer).output, "notify-subscription-id");
    return got.empty() ? -1 : atoi(got.c_str());
  }
  // The events of subscription id so far, as ipptool shows them.
  std::string notifications(const std::string& printer, int id) {
    std::string test =
        root.file("notifications.test",
                  "{\n OPERATION Get-Notifications\n GROUP operation-attributes-tag\n"
                  " ATTR charset attributes-charset utf-8\n"
                  " ATTR naturalLanguage attributes-natural-language en\n"
                  " ATTR uri printer-uri $uri\n ATTR name requesting-user-name root\n"
                  " ATTR integer notify-subscription-ids $sub_id\n ATTR boolean notify-wait false\n"
                  " STATUS successful-ok\n}\n");
    return app.ipp(test, printer, {"-d", "sub_id=" + std::to_string(id)}).output;
  }
  // Waits up to timeout_s for the job's attribute name to hold text; the
  // attributes then.
  std::string wait_job(const std::string& printer, int id, const std::string& name,
                       const std::string& text, int timeout_s = 30) {
    std::string got;
    for (int i = 0; i < timeout_s * 5; ++i) {
      got = job_attributes(printer, id);
      if (contains(attribute(got, name), text)) break;
      pause_ms(200);
    }
    return got;
  }
  std::string wait_state(const std::string& printer, int id, const std::string& state,
                         int timeout_s = 30) {
    return wait_job(printer, id, "job-state", state, timeout_s);
  }

  // Releases each job its user held on printer (release_test: job_request's
  // Release-Job) and waits until it is printed, as it waits for each job
  // the app held for earlier jobs (job-queued), which the app releases.
  void release_held(const std::string& printer, const std::string& release_test) {
    ToolRun jobs = app.command({"jobs", "-d", printer});
    ASSERT_EQ(jobs.status, 0) << jobs.output;
    std::istringstream lines(jobs.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      int id = 0;
      std::string state;
      if (!(fields >> id >> state) || state != "pending-held") continue;
      std::string now = job_attributes(printer, id);
      if (attribute(now, "job-state") == "pending-held" &&
          !contains(attribute(now, "job-state-reasons"), "job-queued")) {
        ToolRun r = app.ipp(release_test, printer, {"-d", "job_id=" + std::to_string(id)});
        EXPECT_EQ(r.status, 0) << printer << " job " << id << "\n" << r.output << now;
      }
      EXPECT_EQ(attribute(wait_state(printer, id, "completed"), "job-state"), "completed")
          << printer << " job " << id << "\n"
          << app.log();
    }
  }

  // Ghostscript's exit status for args.
  int gs(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"};
    all.insert(all.end(), args.begin(), args.end());
    ToolRun r = tool("/usr/bin/gs", all);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.status;
  }

  std::string pdf_file(const std::string& name, const std::string& words) {
    std::string pdf = root.path + "/" + name;
    ToolRun r =
        tool("/usr/bin/gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                             "-sPAPERSIZE=letter", "-o", pdf, "-c",
                             "/Helvetica findfont 36 scalefont setfont 72 600 moveto (" + words +
                                 ") show 72 200 moveto 300 0 rlineto 0 200 rlineto "
                                 "-300 0 rlineto closepath fill showpage"});
    EXPECT_EQ(r.status, 0) << r.output;
    return pdf;
  }

  InstalledRoot root;
  PrinterApp app{root};
  Korsim sim{KORSIM_PATH};
  std::string jobs_test;
};

TEST_F(PrinterAppTest, SubcommandsListDevicesAndDriversAndKeepPrintersAcrossRestarts) {
  ToolRun devices = app.command({"devices"});
  EXPECT_EQ(devices.status, 0) << devices.output;
  for (const char* uri : {"kor://p1", "kor://p2", "kor://p3"})
    EXPECT_TRUE(contains(devices.output, uri)) << devices.output;
  EXPECT_FALSE(contains(devices.output, "notaprinter")) << devices.output;

  ToolRun drivers = app.command({"drivers"});
  EXPECT_EQ(drivers.status, 0) << drivers.output;
  for (const char* d : {"kor_ps", "kor_pcl", "kor_text", "kor_raw"})
    EXPECT_TRUE(contains(drivers.output, d)) << drivers.output;

  app.add("laser", "p1", "kor_ps");
  app.add("raw", "p1?sender=korsend-sock", "kor_raw");
  ToolRun bad =
      app.command({"add", "-d", "nothing", "-v", "kor://p1?sender=/bin/sh", "-m", "kor_ps"});
  EXPECT_NE(bad.status, 0) << bad.output;

  app.stop();
  ASSERT_TRUE(app.start()) << app.log();
  ToolRun printers = app.command({"printers"});
  EXPECT_TRUE(contains(printers.output, "laser")) << printers.output;
  EXPECT_TRUE(contains(printers.output, "raw")) << printers.output;
  EXPECT_FALSE(contains(printers.output, "nothing")) << printers.output;
  ToolRun status = app.command({"status"});
  EXPECT_EQ(status.status, 0) << status.output;

  ToolRun del = app.command({"delete", "-d", "raw"});
  EXPECT_EQ(del.status, 0) << del.output;
  EXPECT_FALSE(contains(app.command({"printers"}).output, "raw"));
}

// What each driver's printer lists. The framework lists the raster
// formats, JPEG and PNG on every printer; the text printer ends such jobs
// as unprintable, and so does the as-sent printer raster, which reaches it
// only as lines of pixels (refused: a document of that kind).
struct FormatRow {
  const char* driver;
  std::vector<std::string> formats;
  const char* refused;
};

TEST_F(PrinterAppTest, EachDriverListsTheFormatsItTakes) {
  const std::vector<FormatRow> rows = {
      {"kor_ps",
       {"application/octet-stream", "image/pwg-raster", "image/urf", "application/postscript",
        "application/pdf", "image/jpeg", "image/png", "text/plain"},
       nullptr},
      {"kor_pcl",
       {"application/octet-stream", "image/pwg-raster", "image/urf", "application/vnd.hp-pcl",
        "application/pdf", "image/jpeg", "image/png", "text/plain"},
       nullptr},
      {"kor_text",
       {"application/octet-stream", "image/pwg-raster", "image/urf", "text/plain",
        "application/pdf", "image/jpeg", "image/png"},
       "square.jpg"},
      {"kor_raw",
       {"application/octet-stream", "image/pwg-raster", "image/urf", "application/pdf",
        "application/postscript", "application/vnd.hp-pcl", "image/jpeg", "image/png",
        "text/plain"},
       "square.pwg"},
  };
  std::string pdf = pdf_file("page.pdf", "square");
  ASSERT_EQ(gs({"-sDEVICE=jpeggray", "-r20", "-o", root.path + "/square.jpg", pdf}), 0);
  ASSERT_EQ(gs({"-sDEVICE=pwgraster", "-r150", "-dcupsColorSpace=3", "-dcupsBitsPerColor=1", "-o",
                root.path + "/square.pwg", pdf}),
            0);
  for (const FormatRow& row : rows) {
    app.add(row.driver, "p1", row.driver);
    std::string supported = attribute(printer_attributes(row.driver), "document-format-supported");
    std::string expected;
    for (const std::string& f : row.formats) expected += (expected.empty() ? "" : ",") + f;
    EXPECT_EQ(supported, expected) << row.driver;
    if (row.refused == nullptr) continue;
    int id = app.submit(row.driver, root.path + "/" + row.refused);
    ASSERT_GT(id, 0);
    std::string job = wait_state(row.driver, id, "aborted");
    EXPECT_EQ(attribute(job, "job-state"), "aborted") << job;
    EXPECT_TRUE(contains(attribute(job, "job-state-reasons"), "document-unprintable-error")) << job;
    EXPECT_EQ(attribute(job, "job-state-message"), "This printer takes no raster data") << job;
  }
}

// Text on the PostScript and PCL printers: laid out as pages of their
// language, with the job's media and copies.
TEST_F(PrinterAppTest, TextArrivesAsPagesOfThePrintersLanguage) {
  start_korsim();
  const struct {
    const char* driver;
    std::string start, media, lines;
  } rows[] = {
      {"kor_ps", "%!PS-Adobe-3.0\n", "/PageSize [595 842]", "(first line \\(of two\\)) "},
      {"kor_pcl", "\033E", "\033&l26A", "first line (of two)\r\nsecond line\r\n\f\033E"},
  };
  std::string text = root.file("note.txt", "first line (of two)\nsecond line\n");
  for (const auto& row : rows) {
    app.add(row.driver, "p1", row.driver);
    int id = app.submit(row.driver, text, {"-o", "media=iso_a4_210x297mm", "-o", "copies=2"});
    ASSERT_GT(id, 0);
    std::string job = wait_state(row.driver, id, "completed");
    ASSERT_EQ(attribute(job, "job-state"), "completed") << job << app.log();
    std::string bytes = sim.stored();
    EXPECT_EQ(bytes.rfind(row.start, 0), 0u) << row.driver << ": " << bytes;
    EXPECT_TRUE(contains(bytes, row.media)) << row.driver << ": " << bytes;
    std::size_t first = bytes.find(row.lines);
    ASSERT_NE(first, std::string::npos) << row.driver << ": " << bytes;
    EXPECT_NE(bytes.find(row.lines, first + 1), std::string::npos) << row.driver << ": one copy";
  }
}

// The checks of the IPP test files that the framework itself cannot meet:
// it has no Override attributes, its answer to a Print-Job that is held
// (job-hold-until) carries no job-state-reasons (libpappl 1.3 lists a
// job's reasons up to warnings-detected, and job-hold-until-specified comes
// after it), and a print server reports no supplies. The text and as-sent
// printers have no duplex, so no back-side raster.
const std::vector<std::string> framework_gaps = {"overrides-supported", "job-state-reasons",
                                                 "printer-supply", "printer-supply-description"};
const std::vector<std::string> one_sided_gaps = {"pwg-raster-document-sheet-back"};

TEST_F(PrinterAppTest, IpptoolTestFilesPassOnEveryDriversPrinter) {
  // The files print well over a hundred jobs, and this test reads none of
  // korsim's events.
  start_korsim({}, nullptr, root.path + "/korsim.events");
  // The test files and the documents they print, side by side as ipptool
  // looks for them: Debian ships the files without the documents.
  std::string dir = root.path + "/ipptool";
  make_dir(dir);
  for (const char* test : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"})
    write_file(dir + "/" + test, read_file(std::string("/usr/share/cups/ipptool/") + test));
  std::string pdf = pdf_file("ipptool/document-letter.pdf", "ipptool letter");
  ASSERT_EQ(gs({"-sDEVICE=pdfwrite", "-sPAPERSIZE=a4", "-o", dir + "/document-a4.pdf", pdf}), 0);
  ASSERT_EQ(gs({"-sDEVICE=ps2write", "-o", dir + "/document-letter.ps", pdf}), 0);
  ASSERT_EQ(gs({"-sDEVICE=ps2write", "-o", dir + "/document-a4.ps", dir + "/document-a4.pdf"}), 0);
  ASSERT_EQ(gs({"-sDEVICE=jpeg", "-r30", "-o", dir + "/color.jpg", pdf}), 0);
  ASSERT_EQ(gs({"-sDEVICE=jpeggray", "-r30", "-o", dir + "/gray.jpg", pdf}), 0);
  // PWG raster as driverless clients send it, in the three types the
  // PostScript printer takes, at 300 dpi.
  const struct {
    const char* type;
    const char* space;
    const char* bits;
  } rasters[] = {{"black-1", "3", "1"}, {"sgray-8", "18", "8"}, {"srgb-8", "19", "8"}};
  for (const auto& r : rasters) {
    std::string sub = dir + "/pwg-raster-samples-300dpi/" + r.type;
    make_dir(dir + "/pwg-raster-samples-300dpi");
    make_dir(sub);
    ASSERT_EQ(gs({"-sDEVICE=pwgraster", "-r300", std::string("-dcupsColorSpace=") + r.space,
                  std::string("-dcupsBitsPerColor=") + r.bits, "-o",
                  sub + "/onepage-letter-" + r.type + "-300dpi.pwg", pdf}),
              0);
  }
  std::string release_test = root.file("release.test", job_request("Release-Job"));
  const char* const drivers[] = {"kor_ps", "kor_pcl", "kor_text", "kor_raw"};
  for (const char* driver : drivers) app.add(driver, "p1", driver);
  // A printer's printer-up-time must be above 0: a second of it first.
  pause_ms(1100);
  for (const char* driver : drivers) {
    bool one_sided = std::string(driver) == "kor_text" || std::string(driver) == "kor_raw";
    for (const char* test : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"}) {
      std::string file = dir + "/" + test;
      ToolRun r = tool("/usr/bin/ipptool", {"-T", "30", "-t", "-f", pdf, base_uri + driver, file});
      // Every failed expectation must be one of the known gaps.
      std::size_t at = 0;
      while ((at = r.output.find("EXPECTED: ", at)) != std::string::npos) {
        at += 10;
        std::string what = r.output.substr(at, r.output.find_first_of(" \n", at) - at);
        bool known = false;
        for (const std::string& gap : framework_gaps) known = known || what == gap;
        if (one_sided)
          for (const std::string& gap : one_sided_gaps) known = known || what == gap;
        EXPECT_TRUE(known) << driver << " " << test << ": " << what << "\n" << r.output;
      }
      EXPECT_FALSE(contains(r.output, "cannot be read")) << r.output;
      // The file ran (ipptool says 1 when a check failed): its failures are
      // the known ones above.
      EXPECT_TRUE(contains(r.output, "\"" + file + "\":")) << r.output;
      EXPECT_TRUE(r.status == 0 || r.status == 1) << driver << " " << test << "\n" << r.output;
      // ipptool ends a file at its first failed check, and the held
      // Print-Job's comes just before the file's own Release-Job: its job
      // would stay held. The next file's Get-Jobs would then hand that
      // job's id to its wait for its own job to complete, a wait that never
      // ends once its own job is done first. What the file left held is
      // released here, as the file would have, and printed.
      release_held(driver, release_test);
    }
  }
}

// A real cupsd with a driverless queue on the app's printer.
class CupsEverywhereTest : public PrinterAppTest {
 protected:
  void SetUp() override {
    PrinterAppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    NEED_TOOL("/usr/sbin/cupsd", "cups");
    NEED_TOOL("/usr/sbin/lpadmin", "cups-client");
    ASSERT_TRUE(cups.start()) << cups.error_log();
    // The queue's backend is CUPS's own ipp.
    symlink("/usr/lib/cups/backend/ipp", (root.path + "/cups/bin/backend/ipp").c_str());
    start_korsim();
  }

  // Prints with lp and waits until the queue has handed the job on.
  void print(const std::string& queue, const std::string& file) {
    ToolRun r = cups.client("/usr/bin/lp", {"-d", queue, file});
    ASSERT_EQ(r.status, 0) << r.output;
    std::string id = r.output.substr(r.output.find("is ") + 3);
    id = id.substr(0, id.find(' '));
    ASSERT_TRUE(cups.wait_completed(id, 90)) << cups.error_log() << app.log();
  }

  // Renders a page description to 8-bit gray at 36 dpi (letter: 306x396).
  std::string render(const std::string& file) {
    std::string out = file + ".pgm";
    ToolRun r =
        tool("/usr/bin/gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pgmraw", "-r36",
                             "-sPAPERSIZE=letter", "-dFIXEDMEDIA", "-o", out, file});
    EXPECT_EQ(r.status, 0) << file << ": " << r.output;
    return read_file(out);
  }

  CupsServer cups{root};
};

// The share of pixels that differ by more than a third of the gray range.
double differing(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i])) > 85) ++n;
  return static_cast<double>(n) / static_cast<double>(a.size());
}

std::size_t dark_pixels(const std::string& pgm) {
  std::size_t n = 0;
  for (std::size_t i = 16; i < pgm.size(); ++i)
    if (static_cast<unsigned char>(pgm[i]) < 128) ++n;
  return n;
}

TEST_F(CupsEverywhereTest, PdfTextAndJpegFromLpArriveAsPostScriptThatRendersLikeTheSource) {
  app.add("laser", "p1", "kor_ps");
  ToolRun add = cups.client("/usr/sbin/lpadmin",
                            {"-p", "laser", "-E", "-v", base_uri + "laser", "-m", "everywhere"});
  ASSERT_EQ(add.status, 0) << add.output << cups.error_log();

  std::string pdf = pdf_file("page.pdf", "kor printer app");
  print("laser", pdf);
  std::string stored = root.out() + "/ps1.ps";
  write_file(stored, sim.stored());
  std::string ps = read_file(stored);
  ASSERT_EQ(ps.rfind("%!PS", 0), 0u) << ps.substr(0, 200);
  double diff = differing(render(stored), render(pdf));
  EXPECT_LT(diff, 0.01) << "rendered pages differ in " << diff * 100 << "% of the pixels";

  std::string text = root.file("note.txt", "first line of the note\nsecond line\n");
  print("laser", text);
  std::string stored_text = root.out() + "/ps2.ps";
  write_file(stored_text, sim.stored());
  ASSERT_EQ(read_file(stored_text).rfind("%!PS", 0), 0u);
  // Two short lines of text: a little ink, all in the top third of the page.
  std::string lines = render(stored_text);
  EXPECT_GT(dark_pixels(lines), 20u);
  EXPECT_EQ(dark_pixels(lines.substr(lines.size() / 3)), 0u) << "ink below the first third";

  std::string jpeg = root.path + "/square.jpg";
  ToolRun j = tool("/usr/bin/gs", {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=jpeggray",
                                   "-r20", "-o", jpeg, pdf});
  ASSERT_EQ(j.status, 0) << j.output;
  print("laser", jpeg);
  std::string stored_jpeg = root.out() + "/ps3.ps";
  write_file(stored_jpeg, sim.stored(30000));
  std::string image_ps = read_file(stored_jpeg);
  ASSERT_EQ(image_ps.rfind("%!PS", 0), 0u);
  // The page's image, 2550x3300 gray, goes run-length coded in ASCII85: a
  // page this plain takes a small part of the 16 MiB it takes in hex.
  EXPECT_TRUE(contains(image_ps, "/ASCII85Decode filter dup /RunLengthDecode filter"));
  EXPECT_LT(image_ps.size(), 1u << 20);
  std::string page = render(stored_jpeg);
  // The filled square: a good share of the page is dark, not all of it.
  EXPECT_GT(dark_pixels(page), page.size() / 20);
  EXPECT_LT(dark_pixels(page), page.size() / 2);
}

TEST_F(CupsEverywhereTest, PdfOnAPclPrinterArrivesAsPcl) {
  app.add("pcl", "p1", "kor_pcl");
  ToolRun add = cups.client("/usr/sbin/lpadmin",
                            {"-p", "pcl", "-E", "-v", base_uri + "pcl", "-m", "everywhere"});
  ASSERT_EQ(add.status, 0) << add.output;
  print("pcl", pdf_file("page.pdf", "PCL page"));
  std::string pcl = sim.stored();
  ASSERT_GT(pcl.size(), 100u);
  EXPECT_EQ(pcl.substr(0, 2),
            "\x1b"
            "E");
  EXPECT_TRUE(contains(pcl, "\x1b*b")) << "no raster rows";
  EXPECT_EQ(pcl.substr(pcl.size() - 2),
            "\x1b"
            "E");
}

TEST_F(PrinterAppTest, CancelWhileQueuedAtThePrintServerEndsTheSender) {
  start_korsim({"--queue-progress=30", "--queue-progress-every=0.5"});
  app.add("laser", "p1", "kor_ps");
  int subscription = subscribe("laser");
  ASSERT_GT(subscription, 0);
  int id = app.submit("laser", root.file("a.ps", "%!PS\nshowpage\n"));
  ASSERT_GT(id, 0);
  std::string job = wait_job("laser", id, "job-state-message", "Queued at the print server");
  EXPECT_EQ(attribute(job, "job-state"), "processing") << job;
  EXPECT_TRUE(contains(attribute(job, "job-state-reasons"), "queued-in-device")) << job;
  EXPECT_TRUE(contains(attribute(job, "job-state-message"), "Queued at the print server"))
      << job << app.log();
  // A subscriber hears it as it comes: the sender's words as the text of
  // the job's events.
  std::string events = notifications("laser", subscription);
  EXPECT_TRUE(contains(events, "notify-subscribed-event (keyword) = job-progress")) << events;
  EXPECT_TRUE(contains(events, "notify-text (textWithoutLanguage) = Queued at the print server"))
      << events;
  EXPECT_TRUE(contains(events, "notify-subscribed-event (keyword) = job-state-changed")) << events;

  ToolRun cancel = app.command({"cancel", "-d", "laser", "-j", std::to_string(id)});
  EXPECT_EQ(cancel.status, 0) << cancel.output;
  job = wait_state("laser", id, "canceled");
  EXPECT_EQ(attribute(job, "job-state"), "canceled") << job;
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone =
        !running(BIN_DIR + std::string("/korsend")) && !running(root.path + "/usr/kor/bin/korsend");
    if (!gone) pause_ms(100);
  }
  EXPECT_TRUE(gone) << "the sender still runs";
  EXPECT_TRUE(files_in(root.out()).empty());
  std::string printer = printer_attributes("laser");
  EXPECT_EQ(attribute(printer, "printer-state"), "idle") << printer;
}

TEST_F(PrinterAppTest, JobThePrintServerRejectsForGoodIsAborted) {
  start_korsim({"--queue-answer=reject:19"});
  app.add("laser", "p1", "kor_ps");
  int id = app.submit("laser", root.file("a.ps", "%!PS\nshowpage\n"));
  ASSERT_GT(id, 0);
  std::string job = wait_state("laser", id, "aborted");
  EXPECT_EQ(attribute(job, "job-state"), "aborted") << job << app.log();
  EXPECT_TRUE(contains(attribute(job, "job-state-message"),
                       "The print server rejected the job: illegal request parameters"))
      << job;
  EXPECT_TRUE(files_in(root.out()).empty());
  // The printer goes on with its next job.
  std::string printer = printer_attributes("laser");
  EXPECT_EQ(attribute(printer, "printer-state"), "idle") << printer;
  EXPECT_EQ(attribute(printer, "printer-state-reasons"), "none") << printer;
}

TEST_F(PrinterAppTest, PrintServerDownThenUpTheJobWaitsAndGetsThrough) {
  app.add("direct", "p3?interval=1&retries=forever", "kor_raw");
  int subscription = subscribe("direct");
  ASSERT_GT(subscription, 0);
  int id = app.submit("direct", root.file("late.txt", "late but whole\n"));
  ASSERT_GT(id, 0);
  std::string job = wait_job("direct", id, "job-state-message", "trying again");
  EXPECT_EQ(attribute(job, "job-state"), "processing") << job << app.log();
  std::string printer = printer_attributes("direct");
  EXPECT_TRUE(contains(attribute(printer, "printer-state-reasons"), "offline")) << printer;
  // The printer's event says why it is offline.
  std::string events = notifications("direct", subscription);
  std::size_t offline = events.find("printer-state-changed");
  ASSERT_NE(offline, std::string::npos) << events;
  EXPECT_NE(events.find("notify-text (textWithoutLanguage) = Connect failed", offline),
            std::string::npos)
      << events << app.log();
  // A second job waits behind the first.
  int second = app.submit("direct", root.file("next.txt", "next\n"));
  EXPECT_EQ(attribute(job_attributes("direct", second), "job-state"), "pending");

  Korsim late(KORSIM_PATH);
  ASSERT_TRUE(late.start(
      {"--addr=127.0.0.2", "--data-port=9300", "--out=" + root.out(), "--time-limit=100"}))
      << late.events();
  job = wait_state("direct", id, "completed", 60);
  EXPECT_EQ(attribute(job, "job-state"), "completed") << job << app.log();
  EXPECT_EQ(late.stored(), "late but whole\n");
  EXPECT_EQ(attribute(wait_state("direct", second, "completed"), "job-state"), "completed");
  EXPECT_EQ(late.stored(), "next\n");
  printer = printer_attributes("direct");
  EXPECT_EQ(attribute(printer, "printer-state-reasons"), "none") << printer;
}

TEST_F(PrinterAppTest, JobsWaitingBehindOneNotYetDeliveredPrintInTheOrderSent) {
  app.add("direct", "p3?interval=1&retries=forever", "kor_raw");
  int first = app.submit("direct", root.file("j1.txt", "job 1\n"));
  ASSERT_GT(first, 0);
  std::string job = wait_job("direct", first, "job-state-message", "trying again");
  ASSERT_EQ(attribute(job, "job-state"), "processing") << job << app.log();
  // Three more while the first is still at the door.
  std::vector<int> waiting;
  for (int n = 2; n <= 4; ++n) {
    std::string name = "j" + std::to_string(n) + ".txt";
    waiting.push_back(app.submit("direct", root.file(name, "job " + std::to_string(n) + "\n")));
    ASSERT_GT(waiting.back(), 0);
  }
  // One its user holds stays held: nobody else's turn releases it.
  int held =
      app.submit("direct", root.file("held.txt", "held\n"), {"-o", "job-hold-until=indefinite"});
  ASSERT_GT(held, 0);

  Korsim late(KORSIM_PATH);
  ASSERT_TRUE(late.start(
      {"--addr=127.0.0.2", "--data-port=9300", "--out=" + root.out(), "--time-limit=100"}))
      << late.events();
  for (int n = 1; n <= 4; ++n)
    EXPECT_EQ(late.stored(30000), "job " + std::to_string(n) + "\n") << app.log();
  for (int id : waiting)
    EXPECT_EQ(attribute(wait_state("direct", id, "completed"), "job-state"), "completed")
        << "job " << id;
  std::string user_held = job_attributes("direct", held);
  EXPECT_EQ(attribute(user_held, "job-state"), "pending-held") << user_held;
  EXPECT_TRUE(contains(app.log(), "Waiting for earlier jobs: held")) << app.log();
  // Canceled, it lets the app stop at once.
  EXPECT_EQ(app.command({"cancel", "-d", "direct", "-j", std::to_string(held)}).status, 0);
  EXPECT_EQ(attribute(wait_state("direct", held, "canceled"), "job-state"), "canceled");
}

TEST_F(PrinterAppTest, JobsHeldForEarlierOnesSayWhyAndCanBeCanceled) {
  start_korsim({"--queue-delay=3"});
  app.add("laser", "p1", "kor_raw");
  std::vector<int> ids;
  for (int n = 1; n <= 4; ++n) {
    std::string name = "q" + std::to_string(n) + ".txt";
    ids.push_back(app.submit("laser", root.file(name, "queued " + std::to_string(n) + "\n")));
    ASSERT_GT(ids.back(), 0);
  }
  // The second is at the print server: the third is next, pending, and the
  // fourth is held until then.
  std::string second = wait_job("laser", ids[1], "job-state-message", "Queued at the print server");
  ASSERT_EQ(attribute(second, "job-state"), "processing") << second << app.log();
  std::string third = job_attributes("laser", ids[2]);
  EXPECT_EQ(attribute(third, "job-state"), "pending") << third;
  std::string fourth = job_attributes("laser", ids[3]);
  EXPECT_EQ(attribute(fourth, "job-state"), "pending-held") << fourth;
  EXPECT_TRUE(contains(attribute(fourth, "job-state-reasons"), "job-queued")) << fourth;
  EXPECT_EQ(attribute(fourth, "job-state-message"), "Waiting for earlier jobs") << fourth;
  ToolRun cancel = app.command({"cancel", "-d", "laser", "-j", std::to_string(ids[3])});
  EXPECT_EQ(cancel.status, 0) << cancel.output;
  EXPECT_EQ(attribute(wait_state("laser", ids[3], "canceled"), "job-state"), "canceled");
  for (int n : {1, 2, 3}) EXPECT_EQ(sim.stored(30000), "queued " + std::to_string(n) + "\n");
  EXPECT_EQ(attribute(wait_state("laser", ids[2], "completed"), "job-state"), "completed")
      << app.log();
  EXPECT_EQ(files_in(root.out()).size(), 3u) << "the canceled job reached the print server";
}

TEST_F(PrinterAppTest, JobNotDeliveredOnceItsTriesAreUsedUpIsAborted) {
  app.add("direct", "p3?interval=1&retries=1", "kor_raw");
  int id = app.submit("direct", root.file("never.txt", "never\n"));
  ASSERT_GT(id, 0);
  std::string job = wait_state("direct", id, "aborted");
  EXPECT_EQ(attribute(job, "job-state"), "aborted") << job << app.log();
  EXPECT_TRUE(contains(attribute(job, "job-state-message"), "Not delivered after 2 tries")) << job;
  // Not a set-up failure: the printer takes its next job.
  EXPECT_EQ(attribute(printer_attributes("direct"), "printer-state"), "idle");
}

TEST_F(PrinterAppTest, SetUpFailureStopsThePrinterWithTheReason) {
  app.add("missing", "nosuchprinter", "kor_raw");
  int id = app.submit("missing", root.file("a.txt", "a\n"));
  ASSERT_GT(id, 0);
  std::string job = wait_state("missing", id, "aborted");
  EXPECT_EQ(attribute(job, "job-state"), "aborted") << job << app.log();
  std::string printer;
  for (int i = 0; i < 50; ++i) {
    printer = printer_attributes("missing");
    if (attribute(printer, "printer-state") == "stopped") break;
    pause_ms(100);
  }
  EXPECT_EQ(attribute(printer, "printer-state"), "stopped") << printer;
  EXPECT_TRUE(contains(attribute(printer, "printer-state-reasons"), "other")) << printer;
  EXPECT_FALSE(attribute(job, "job-state-message").empty()) << job;

  // Its administrator mends the cause and resumes it: it prints again, and
  // the reason is gone.
  start_korsim();
  root.printcap(read_file(root.path + "/etc/printcap") +
                "nosuchprinter|added later:\\\n"
                "\t:lp=nosuchprinter:_n=127.0.0.2:_p=9100:_s=P1:_text=disable:\n");
  std::string resume =
      root.file("resume.test",
                "{\n OPERATION Resume-Printer\n GROUP operation-attributes-tag\n"
                " ATTR charset attributes-charset utf-8\n"
                " ATTR naturalLanguage attributes-natural-language en\n"
                " ATTR uri printer-uri $uri\n ATTR name requesting-user-name root\n"
                " STATUS successful-ok\n}\n");
  ToolRun r = app.ipp(resume, "missing");
  ASSERT_EQ(r.status, 0) << r.output;
  int next = app.submit("missing", root.file("b.txt", "b\n"));
  job = wait_state("missing", next, "completed");
  EXPECT_EQ(attribute(job, "job-state"), "completed") << job << app.log();
  EXPECT_EQ(sim.stored(), "b\n");
  printer = printer_attributes("missing");
  EXPECT_EQ(attribute(printer, "printer-state-reasons"), "none") << printer;
}

TEST_F(PrinterAppTest, BannerCarriesTheJobsUserAndTitle) {
  start_korsim();
  app.add("banner", "p2", "kor_raw");
  ToolRun r = tool("/usr/bin/ipptool",
                   {"-T", "30", "-t", "-f", root.file("memo.txt", "memo\n"), "-d",
                    "job_name=quarterly memo", base_uri + "banner",
                    root.file("print.test",
                              "{\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                              " ATTR charset attributes-charset utf-8\n"
                              " ATTR naturalLanguage attributes-natural-language en\n"
                              " ATTR uri printer-uri $uri\n ATTR name requesting-user-name alice\n"
                              " ATTR name job-name \"$job_name\"\n"
                              " ATTR mimeMediaType document-format text/plain\n"
                              " FILE $filename\n STATUS successful-ok\n}\n")});
  ASSERT_EQ(r.status, 0) << r.output;
  std::string bytes = sim.stored(30000);
  EXPECT_TRUE(contains(bytes, "USER: alice\r")) << bytes;
  EXPECT_TRUE(contains(bytes, "JOB: quarterly memo\r")) << bytes;
  EXPECT_EQ(bytes.substr(bytes.size() - 5), "memo\n");
}

// Delete-Printer of printer 1 through the system URI at address.
std::string delete_first_printer(const InstalledRoot& root, const std::string& address) {
  std::string test = root.file(
      "delete.test",
      "{\n OPERATION Delete-Printer\n GROUP operation-attributes-tag\n"
      " ATTR charset attributes-charset utf-8\n"
      " ATTR naturalLanguage attributes-natural-language en\n"
      " ATTR uri system-uri $uri\n ATTR integer printer-id 1\n STATUS successful-ok\n}\n");
  return tool("/usr/bin/ipptool",
              {"-T", "30", "-tv", "ipp://" + address + ":" + port + "/ipp/system", test})
      .output;
}

TEST_F(PrinterAppTest, AdministrationBeyondTheLoopbackNeedsAPassword) {
  // On the loopback alone no one is asked.
  app.add("laser", "p1", "kor_ps");
  std::string local = delete_first_printer(root, "127.0.0.1");
  EXPECT_TRUE(contains(local, "status-code = successful-ok")) << local;

  // Listening on another address as well, an administrative operation from
  // there is refused without a password; the local sub-commands still work.
  ToolRun ip = tool("/sbin/ip", {"addr", "add", "192.0.2.10/32", "dev", "lo"});
  ASSERT_EQ(ip.status, 0) << ip.output;
  app.stop();
  ASSERT_TRUE(app.start("127.0.0.1,192.0.2.10")) << app.log();
  app.add("laser2", "p1", "kor_ps");
  std::string remote = delete_first_printer(root, "192.0.2.10");
  EXPECT_TRUE(contains(remote, "client-error-not-authenticated")) << remote;
  EXPECT_TRUE(contains(app.command({"printers"}).output, "laser2"));
}

TEST_F(PrinterAppTest, WebPageShowsThePrintersStateAndLastJobInABrowser) {
  NEED_TOOL("/usr/bin/chromium", "chromium");
  start_korsim();
  app.add("laser", "p1", "kor_ps");
  // A job name with markup in it, which the pages show as text.
  int id = app.submit("laser", root.file("weekly-report.ps", "%!PS\nshowpage\n"),
                      {"-o", "job-name='weekly-report.ps <i>draft</i>'"});
  ASSERT_GT(id, 0);
  wait_state("laser", id, "completed");
  std::string profile = root.path + "/chromium";
  make_dir(profile, 0700);
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom",
                                   "http://127.0.0.1:" + port + "/laser/"};
  if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  ToolRun page = tool("/usr/bin/chromium", args, {{"HOME", profile}});
  ASSERT_EQ(page.status, 0) << page.output;
  EXPECT_TRUE(contains(page.output, "Idle")) << page.output;
  EXPECT_TRUE(contains(page.output, "weekly-report.ps")) << page.output;
  EXPECT_TRUE(contains(page.output, "Completed")) << page.output;
  // Its Print Server page, linked from it, has what the print server said.
  EXPECT_TRUE(contains(page.output, "/laser/server")) << page.output;
  args.back() = "http://127.0.0.1:" + port + "/laser/server";
  ToolRun server = tool("/usr/bin/chromium", args, {{"HOME", profile}});
  ASSERT_EQ(server.status, 0) << server.output;
  EXPECT_TRUE(contains(server.output, "weekly-report.ps &lt;i&gt;draft&lt;/i&gt;"))
      << server.output;
  EXPECT_FALSE(contains(server.output, "<i>")) << server.output;
  EXPECT_TRUE(contains(server.output, "Remote print complete")) << server.output;
}

}  // namespace
}  // namespace kor_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string why;
    if (kor_test::enter_namespaces(why)) {
      // The app's sub-commands meet its server on a socket under /run: a
      // /run of the test's own keeps it from any other copy.
      mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    }
  }
  return RUN_ALL_TESTS();
}
