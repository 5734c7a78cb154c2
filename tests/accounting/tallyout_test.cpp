// tallyout from the outside: accounting files built with the shared layout
// and byte by byte, the report blocks and the log.
#include <gtest/gtest.h>

#include "accounting/record.h"
#include "support.h"

using namespace acct_test;

namespace {

const std::string tallyout = TALLYOUT_EXE;

// The whole log of a run with nothing to report. Tests compare the complete file with it, so an
// extra line, or lines left from an earlier run, would fail them.
const char* const three_lines =
    "Accounting log Established\n"
    "Account read back log Established\n"
    "Resource Accounting records closed\n";

// Each test gets a TempRoot of its own, so files planted for one test are not seen by another. A
// test lays out its files, calls run(), then reads the report, the log and the captured output.
class Formatter : public ::testing::Test {
 protected:
  // Runs tallyout; its exit status.
  int run() {
    pid_t pid = spawn(tallyout, {}, {root_.dir, root_.path("/out"), root_.path("/err")});
    int status = wait_for(pid);
    out_ = read_file(root_.path("/out"));
    err_ = read_file(root_.path("/err"));
    // A run ended by a signal gives -1, which matches none of the exit codes the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The report's lines, one per block; fails on a partial block.
  std::vector<std::string> lines() {
    std::string r = read_file(root_.report());
    // EXPECT rather than ASSERT, because ASSERT can be used only in a function that returns void.
    EXPECT_EQ(r.size() % 512, 0u);
    std::vector<std::string> out;
    // c_str() ends the copy at the first NUL, which drops the block's padding; a tail shorter than
    // 512 bytes is skipped.
    for (size_t at = 0; at + 512 <= r.size(); at += 512) out.push_back(r.substr(at, 512).c_str());
    return out;
  }
  TempRoot root_;
  std::string out_, err_;
};

// The line must be at most 512 characters: with a longer one the unsigned subtraction wraps and
// the string constructor throws.
std::string block_of(const std::string& line) {
  return line + std::string(512 - line.size(), '\0');
}

TEST_F(Formatter, WorkedExampleByteForByte) {
  write_file(root_.accounting(), worked_example().bytes());
  EXPECT_EQ(run(), 0);
  // Compared raw, not through lines(), so the padding after the text has to be NUL bytes too.
  EXPECT_EQ(read_file(root_.report()), block_of(worked_example_line));
  EXPECT_EQ(read_file(root_.report_log()), three_lines);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(read_file(root_.accounting()), worked_example().bytes());
}

// A record filled through the shared definition, as the collector's peers
// would lay it out.
AccountingRecord shared_record(unsigned n, const char* text_4, unsigned entries) {
  AccountingRecord r;
  // Clears the tails of the text fields and whatever is not set below, since bytes_of() copies the
  // object whole.
  memset(&r, 0, sizeof r);
  // Multi-byte numbers are stored in network order: n = 1 gives 0x0101, which the report shows as
  // 0101.
  uint16_t kw = htons(static_cast<uint16_t>(0x100 + n));
  memcpy(r.key_word, &kw, 2);
  r.key_byte = static_cast<uint8_t>(n);
  r.aux_1 = 0xA;
  memcpy(r.key_text, "JOB", 3);
  // Tests sign extension: the report prints this -1 as ffffffff.
  r.key_code = static_cast<int8_t>(-1);
  r.key_number = static_cast<uint8_t>(n);
  strcpy(r.text_1, "printer");
  strcpy(r.text_2, "host");
  strcpy(r.text_3, "owner");
  snprintf(r.text_4, sizeof r.text_4, "%s", text_4);
  r.state_code = 0x1F;
  // Second, minute, hour, day, month and year come first and the century last, so this stamp
  // prints as 03:02:01,05/04/1999. The seventh number does not show in the line.
  r.stamp_1 = {1, 2, 3, 4, 5, 99, 0, 19};
  r.stamp_2 = {9, 8, 7, 28, 2, 1, 0, 20};
  uint32_t t = htonl(1000 * n);
  memcpy(r.total_1, &t, 4);
  memcpy(r.total_2, &t, 4);
  r.entry_count = static_cast<uint8_t>(entries);
  // entry_count keeps the number asked for, while the loop stops at max_entries so that a larger
  // count cannot write past the array.
  for (unsigned i = 0; i < entries && i < max_entries; ++i) {
    uint32_t v = htonl(i + 1);
    memcpy(r.entries[i].value_1, &v, 4);
    memcpy(r.entries[i].value_2, &v, 4);
    r.entries[i].major_code = static_cast<uint8_t>(i);
    r.entries[i].minor_code = static_cast<uint8_t>(0xF);
  }
  return r;
}

// Records joined this way line up as blocks only while the struct's size is 512.
std::string bytes_of(const AccountingRecord& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

TEST_F(Formatter, EveryRecordInOrderAndEveryRunAgain) {
  std::string file = bytes_of(shared_record(1, "app,1,2", 1)) +
                     bytes_of(shared_record(2, "unknown", 0)) +
                     bytes_of(shared_record(3, "unknown,3,4", 2));
  write_file(root_.accounting(), file);
  // The text "app,1,2" passes through as it is, but both "unknown" and "unknown,3,4" come out as
  // unknown,0,0. The record without entries ends after its count and a comma, with no newline.
  std::vector<std::string> want = {
      "0101,1,A,0,0,JOB,ffffffff,1,printer,host,owner,app,1,2,1f,03:02:01,05/04/1999,07:08:09,"
      "02/28/2001,1000,1000,1,1,1,00,F\n",
      "0102,2,A,0,0,JOB,ffffffff,2,printer,host,owner,unknown,0,0,1f,03:02:01,05/04/1999,"
      "07:08:09,02/28/2001,2000,2000,0,",
      "0103,3,A,0,0,JOB,ffffffff,3,printer,host,owner,unknown,0,0,1f,03:02:01,05/04/1999,"
      "07:08:09,02/28/2001,3000,3000,2,1,1,00,F,2,2,01,F\n",
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lines(), want);
  // A second run appends the same three lines to the report, giving six, but starts the log
  // afresh.
  EXPECT_EQ(run(), 0);
  std::vector<std::string> twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(lines(), twice);
  EXPECT_EQ(read_file(root_.report_log()), three_lines);
  EXPECT_EQ(read_file(root_.accounting()), file);
}

TEST_F(Formatter, OnlyWholeBlocksAreRecords) {
  // How much of a two-record file is kept, and the report lines expected: 1000 bytes are one block
  // and 488 left over, which are passed over without an error or a log line.
  struct Case {
    size_t bytes;
    size_t lines;
  } cases[] = {{0, 0}, {511, 0}, {512, 1}, {1000, 1}, {1024, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Runs append to the report, so the previous case's blocks must go before lines are counted.
    remove_tree(root_.report());
    std::string file = worked_example().bytes() + worked_example().bytes();
    write_file(root_.accounting(), file.substr(0, c.bytes));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(lines().size(), c.lines);
    EXPECT_EQ(read_file(root_.report_log()), three_lines);
  }
}

TEST_F(Formatter, MissingAccountingFile) {
  EXPECT_EQ(run(), 0);
  // A missing file is told on standard output and is no failure: the exit code is 0 and the log
  // does not mention it.
  EXPECT_EQ(out_, "error in opening file \n");
  EXPECT_EQ(read_file(root_.report_log()), three_lines);
  EXPECT_FALSE(exists(root_.report()));
}

// Only a regular file is read as the accounting file, and it is opened
// without waiting: anything else there is refused and left as it is, the run
// exits with 1 and no report is made.
TEST_F(Formatter, AccountingFileThatIsNoRegularFileIsRefused) {
  struct {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer; a descriptor
    // that must stay open during the run is handed back through held.
    void (*plant)(const std::string& path, int& held);
  } cases[] = {
      {"FIFO without a writer", [](const std::string& p, int&) { mkfifo(p.c_str(), 0666); }},
      {"FIFO whose writer stays",
       [](const std::string& p, int& held) {
         mkfifo(p.c_str(), 0666);
         // On Linux O_RDWR opens a FIFO without waiting for a peer. Held open, it gives the FIFO a
         // writer and a full record waiting, so refusal cannot come from a lack of data.
         held = open(p.c_str(), O_RDWR | O_CLOEXEC);
         std::string record = worked_example().bytes();
         EXPECT_EQ(write(held, record.data(), record.size()), 512);
       }},
      {"directory", [](const std::string& p, int&) { mkdir(p.c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(root_.accounting());
    remove_tree(root_.report());
    int held = -1;
    c.plant(root_.accounting(), held);
    struct stat before;
    // Inode and mode are taken before the run and compared after it, to show that the entry was
    // neither replaced nor changed in mode.
    ASSERT_EQ(lstat(root_.accounting().c_str(), &before), 0);
    EXPECT_EQ(run(), 1);
    if (held >= 0) close(held);
    const std::string refused =
        "refused accounting file " + root_.accounting() + ": not a regular file\n";
    EXPECT_NE(err_.find("tallyout: " + refused), std::string::npos) << err_;
    EXPECT_EQ(read_file(root_.report_log()),
              "Accounting log Established\nAccount read back log Established\n" + refused +
                  "Resource Accounting records closed\n");
    EXPECT_FALSE(exists(root_.report()));
    struct stat after;
    ASSERT_EQ(lstat(root_.accounting().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST_F(Formatter, CutLinesAndLimitedEntriesAreLogged) {
  RawRecord big = worked_example();
  big.text(14, 32, std::string(32, 'a')).text(46, 50, std::string(50, 'b'));
  big.u8(221, 29);
  // Two ten-digit values with their commas take 22 characters, so 29 entries need at least 638,
  // more than a block has.
  for (size_t i = 0; i < 29; ++i) big.entry(i, 4000000000u, 4000000000u, 0xAB, 0xCD);
  RawRecord over = worked_example();
  over.u8(221, 0xFF);
  write_file(root_.accounting(), worked_example().bytes() + big.bytes() + over.bytes());
  EXPECT_EQ(run(), 0);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], worked_example_line);
  // A cut line has 511 characters: it still ends in a newline, and one NUL closes the block.
  EXPECT_EQ(got[1].size(), 511u);
  EXPECT_EQ(got[1].back(), '\n');
  std::string log = read_file(root_.report_log());
  // rfind(..., 0) == 0 tests for a prefix. The number of characters cut lies between the two
  // checks and is not pinned down by either.
  EXPECT_TRUE(log.rfind("Accounting log Established\nAccount read back log Established\n"
                        "record 2: line cut by ",
                        0) == 0)
      << log;
  EXPECT_NE(log.find(" characters to fit its block\n"
                     "record 3: entry_count 255 limited to the 29 entries a block holds\n"
                     "Resource Accounting records closed\n"),
            std::string::npos)
      << log;
}

TEST_F(Formatter, ReportThatCannotBeWritten) {
  write_file(root_.accounting(), worked_example().bytes() + worked_example().bytes());
  // A directory at the report's name makes the append fail for root too, which file permissions
  // would not.
  mkdir(root_.report().c_str(), 0755);
  EXPECT_EQ(run(), 1);
  // Just record 1 is named although the file has two: the run stops at its first failed append and
  // still writes the closing line.
  EXPECT_EQ(read_file(root_.report_log()),
            "Accounting log Established\nAccount read back log Established\n"
            "can't append the line of record 1 to " +
                root_.report() + ": Is a directory\nResource Accounting records closed\n");
  EXPECT_NE(err_.find("can't append to " + root_.report()), std::string::npos);
}

TEST_F(Formatter, ReportFileLimitKeepsWholeBlocks) {
  // Room for one block and a half, the file-size signal at its default:
  // tallyout must neither die of it nor leave half a block.
  write_file(root_.accounting(), worked_example().bytes() + worked_example().bytes());
  // 768 bytes hold the first block and 256 bytes of the second; those 256 must be gone from the
  // report afterwards.
  pid_t pid = spawn(tallyout, {}, {root_.dir, "", "", 768});
  int status = wait_for(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(root_.report()), block_of(worked_example_line));
  EXPECT_NE(read_file(root_.report_log())
                .find("can't append the line of record 2 to " + root_.report() +
                      ": the file took only part of the block\n"),
            std::string::npos)
      << read_file(root_.report_log());
}

TEST_F(Formatter, LogThatCannotBeCreated) {
  write_file(root_.accounting(), worked_example().bytes());
  // The log's folder holds the report too; make the log's name a directory.
  mkdir(root_.report_log().c_str(), 0755);
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err_.find("can't create log " + root_.report_log()), std::string::npos) << err_;
  EXPECT_FALSE(exists(root_.report()));
}

// A link or a FIFO planted at the log's or the report's name before the run:
// the file behind it keeps every byte, the run says so and exits with 1, and
// no report block is written anywhere.
TEST_F(Formatter, PlantedNamesAreRefused) {
  struct Case {
    const char* name;
    bool at_log;          // planted at the log, else at the report file
    bool fifo;            // a FIFO, else a symbolic link to a file of someone else's
    bool reader;          // the FIFO has a reader, so that opening it succeeds
    std::string refused;  // what the refusing line says after the path
  } cases[] = {
      {"link at the log", true, false, false, "a symbolic link"},
      {"link at the report", false, false, false, "a symbolic link"},
      {"FIFO at the report", false, true, false, "not a regular file"},
      {"FIFO with a reader at the report", false, true, true, "not a regular file"},
  };
  write_file(root_.accounting(), worked_example().bytes());
  std::string victim = root_.path("/victim");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are cleared, since the previous case left its planted entry and, where the report
    // was planted, a log.
    remove_tree(root_.report());
    remove_tree(root_.report_log());
    write_file(victim, "precious\n");
    std::string planted = c.at_log ? root_.report_log() : root_.report();
    if (c.fifo)
      ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
    else
      ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // O_NONBLOCK lets the read end open without a writer. With a reader there, a non-blocking open
    // for writing succeeds as well, so the refusal has to come from the file's type.
    int reader = c.reader ? open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;

    EXPECT_EQ(run(), 1);
    if (reader >= 0) {
      char got[512];
      // 0 is end of file with no writer left, -1 an error such as an empty FIFO with a writer
      // still there; in both cases no bytes came through.
      EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO received the report";
      close(reader);
    }
    EXPECT_EQ(read_file(victim), "precious\n");
    std::string what = c.at_log ? "refused log " : "refused report file ";
    EXPECT_NE(err_.find("tallyout: " + what + planted + ": " + c.refused + "\n"), std::string::npos)
        << err_;
    struct stat st;
    // lstat looks at the planted entry itself; stat would follow the link to the victim.
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode), true);
    if (!c.at_log)
      EXPECT_EQ(read_file(root_.report_log()),
                "Accounting log Established\nAccount read back log Established\n"
                "refused report file " +
                    planted + ": " + c.refused + "\nResource Accounting records closed\n");
    else
      EXPECT_FALSE(exists(root_.report()));
  }
}

}  // namespace
