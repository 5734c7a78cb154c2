// tallyexport from the outside: records laid out byte by byte, exported in
// each format and read back with Python's own csv, json and sqlite3 modules
// (export_readback.py), then compared with the fields they were made from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support.h"
#include "tests/support/tools.h"

using namespace acct_test;
using kor_test::files_in;
using kor_test::plant;
using kor_test::Plant;

namespace {

// Each test writes accounting files made of 512-byte records into a directory of its own, runs the
// exporter on them as a separate process and judges it by exit status, standard error and output.
// Export::run starts the program and collects those three; read_back then has Python parse an
// output file into one line per record, which is compared with fields written by hand. Expected
// positions count records from 1 in the accounting file, not in the output. The runs of one test
// share its directory, so they depend on their order: later ones meet the state file, database or
// output that earlier ones left.
const std::string tallyexport = TALLYEXPORT_EXE;
const std::string readback = READBACK_PY;

// When run is given an out_path, out stays empty and the caller looks at that path itself.
struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out, err;
};

class Export : public ::testing::Test {
 protected:
  // The exports are read back with Python's own readers and sqlite3.
  void SetUp() override {
    KOR_NEED_TOOL("/usr/bin/python3", "python3");
    KOR_NEED_TOOL("/usr/bin/sqlite3", "sqlite3");
  }
  // Runs tallyexport with args; standard output goes to out_path when given.
  Outcome run(const std::vector<std::string>& args, const std::string& out_path = "") {
    std::string out = out_path.empty() ? root_.path("/export.out") : out_path;
    std::string err = root_.path("/export.err");
    int st = wait_for(spawn(tallyexport, args, {root_.dir, out, err}));
    Outcome r;
    // wait_for gives the raw wait status, so a run ended by a signal becomes -1 and can't be
    // mistaken for the exit statuses 0, 1 and 2 the tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Only run's own file is read back. An out_path may be a device: /dev/full yields NUL bytes
    // without end when read.
    if (out_path.empty()) r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }
  // What export_readback.py reads in file: one line per record.
  std::vector<std::string> read_back(const std::string& kind, const std::string& file) {
    std::string out = root_.path("/readback.out"), err = root_.path("/readback.err");
    int st = wait_for(spawn("/usr/bin/python3", {readback, kind, file}, {root_.dir, out, err}));
    // An EXPECT, because gtest's ASSERT macros return without a value and can't be used in a
    // function that returns one. After a failure the lines that were written still go to the
    // caller.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kind << ": " << read_file(err);
    std::vector<std::string> lines;
    std::istringstream in(read_file(out));
    // One line per record holds even for texts with a newline in them, since the reader prints it
    // escaped, as the two characters \n.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The positions of the records in a JSON Lines export.
  std::vector<int> positions(const std::string& json_file) {
    std::vector<int> out;
    // stoi stops at the first character that is no digit, so "3 [42,1,..." gives 3. CSV read back
    // has "-" in that place, on which stoi would throw.
    for (const std::string& line : read_back("json", json_file)) out.push_back(std::stoi(line));
    return out;
  }
  std::string file(const std::string& name) { return root_.path("/" + name); }
  // A message line of tallyexport, as it says it on standard error.
  static std::string said(const std::string& text) { return tallyexport + ": " + text + "\n"; }

  TempRoot root_;
};

// Records follow each other without a gap: record n starts at offset 512 * (n - 1), which is how
// the expected messages come to "record 3 (offset 1024)".
std::string blocks(const std::vector<RawRecord>& records) {
  std::string s;
  for (const RawRecord& r : records) s += r.bytes();
  return s;
}

// stamp bytes: seconds, minutes, hours, day, month, year, unused, century.
RawRecord dated(std::array<unsigned, 8> stamp_1, const std::string& text_1 = "AAA") {
  RawRecord r = worked_example();
  return r.stamp(197, stamp_1).text(14, 32, text_1);
}

// The fields in record order, numbers in decimal: key_word 0x002A is 42. The 2 before the last
// list is entry_count, and the list has one element per entry.
const char* const worked_example_fields =
    R"([42,1,0,2,12,"ABC123",3,17,"AAA","BBB","CCC","unknown",0,"1996-06-15T13:04:05",)"
    R"("1996-06-15T13:06:40",2,4096,2,[[2,1,26,1],[3,3,2,0]]])";

// The table every format goes through: what the record holds, and its
// fields as a reader of the output must find them.
struct FieldCase {
  RawRecord record;
  std::string fields;
};

std::vector<FieldCase> field_cases() {
  std::vector<FieldCase> cases;
  cases.push_back({worked_example(), worked_example_fields});

  // Texts that need quoting or escaping, Latin-1 letters, the extremes of
  // the numbers, no entries.
  RawRecord r = worked_example();
  // key_code at byte 12 is a signed byte: 0xF0 is 240 - 256 = -16. The bytes before it are
  // unsigned, so 0xFF stays 255.
  r.u16(0, 0xBEEF).u8(2, 0xFF).text(6, 6, "").u8(12, 0xF0);
  // The quotes, comma and newline would break a CSV row if they were not quoted. Byte 0xE9 must
  // come back as the letter U+00E9.
  r.text(14, 32, "a,\"b\"\xE9").text(46, 50, "line\nbreak").text(96, 50, "back\\slash");
  // This text_4 is kept whole, unlike in the report line, where a text beginning with "unkn"
  // becomes "unknown,0,0". The entries of worked_example are still in the block, but entry_count 0
  // makes the list empty.
  r.text(146, 50, "unknown,5,7").u32(213, 0xFFFFFFFF).u32(217, 0).u8(221, 0);
  cases.push_back({r, R"([48879,255,0,2,12,"",-16,17,"a,\"b\"\u00e9","line\nbreak","back\\slash",)"
                      R"("unknown,5,7",0,"1996-06-15T13:04:05","1996-06-15T13:06:40",4294967295,0,)"
                      R"(0,[]])"});

  // Every entry a block holds; a text one short of its field; a second
  // stamp that is no time (hour 24), exported empty.
  r = worked_example();
  // 31 characters and a NUL just fill the 32 bytes of text_1, so no warning about a missing NUL
  // may appear.
  r.text(14, 32, std::string(31, 'T')).u8(196, 7);
  // Century 20 and year 99 make 2099. Hour 24 makes the second stamp invalid, which causes the one
  // warning EveryFormatReadsBackAsTheFields expects.
  r.stamp(197, {59, 59, 23, 31, 12, 99, 0, 20}).stamp(205, {0, 0, 24, 1, 1, 0, 0, 20});
  // Entries take 10 bytes each from byte 222 on: 222 + 29 * 10 = 512, the end of the block.
  r.u8(221, 29);
  std::string entries;
  for (unsigned i = 0; i < 29; ++i) {
    // The numbers differ from entry to entry, so a wrong offset or order shows: the last entry, i
    // = 28, must read [28,28000,28,1].
    r.entry(i, i, i * 1000, i, 29 - i);
    entries += (i ? "," : "") + std::string("[") + std::to_string(i) + "," +
               std::to_string(i * 1000) + "," + std::to_string(i) + "," + std::to_string(29 - i) +
               "]";
  }
  cases.push_back({r, R"([42,1,0,2,12,"ABC123",3,17,")" + std::string(31, 'T') +
                          R"(","BBB","CCC","unknown",7,"2099-12-31T23:59:59",null,2,4096,29,[)" +
                          entries + "]]"});

  // A key_text of six characters (no NUL) and a byte above 0x7F.
  r = worked_example();
  // A full key_text is ordinary and brings no warning, whereas text_1 to text_4 without a NUL do.
  // With entry_count 1 only the first of the two entries in the block is exported.
  r.text(6, 6, "ZZZZZZ").text(146, 50, "caf\xFF").u8(221, 1);
  cases.push_back({r, R"([42,1,0,2,12,"ZZZZZZ",3,17,"AAA","BBB","CCC","caf\u00ff",0,)"
                      R"("1996-06-15T13:04:05","1996-06-15T13:06:40",2,4096,1,[[2,1,26,1]]])"});
  return cases;
}

TEST_F(Export, EveryFormatReadsBackAsTheFields) {
  std::vector<FieldCase> cases = field_cases();
  std::string acct;
  for (const FieldCase& c : cases) acct += c.record.bytes();
  write_file(file("acct"), acct);
  struct Format {
    const char* kind;  // for export_readback.py
    std::vector<std::string> args;
    bool positions;  // the output names each record's position
  } formats[] = {
      {"csv", {"--output=" + file("out.csv")}, false},
      {"csv-crlf", {"--crlf", "--output", file("out.csv")}, false},
      {"json", {"--format=json", "--output=" + file("out.csv")}, true},
      {"sqlite", {"--format=sqlite", "--output=" + file("out.csv")}, true},
  };
  for (const Format& f : formats) {
    // The formats share one output name. Without this, sqlite would find the JSON text of the run
    // before where its database belongs.
    unlink(file("out.csv").c_str());
    std::vector<std::string> args = f.args;
    args.push_back(file("acct"));
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << f.kind << r.err;
    // The only message for all four records: the other odd values must pass silently, and an
    // invalid stamp leaves the status at 0.
    EXPECT_EQ(r.err, said("record 3 (offset 1024): stamp_2 is no date and time; exported empty"))
        << f.kind;
    EXPECT_EQ(r.out, "") << f.kind;
    std::vector<std::string> lines = read_back(f.kind, file("out.csv"));
    ASSERT_EQ(lines.size(), cases.size()) << f.kind;
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string position = f.positions ? std::to_string(i + 1) : "-";
      EXPECT_EQ(lines[i], position + " " + cases[i].fields) << f.kind << " record " << i + 1;
    }
  }
}

TEST_F(Export, StandardOutputAndTheBuiltInAccountingFile) {
  write_file(root_.accounting(), worked_example().bytes());
  // No file is named, so the exporter must find root_.accounting() by itself.
  Outcome r = run({"--format=json"});
  EXPECT_EQ(r.status, 0) << r.err;
  write_file(file("out.json"), r.out);
  EXPECT_EQ(read_back("json", file("out.json")),
            std::vector<std::string>{std::string("1 ") + worked_example_fields});
  // No records: the CSV header alone.
  write_file(root_.accounting(), "");
  r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, 25), "key_word,key_byte,aux_1,a");
  // A single newline means the header and no row.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  EXPECT_EQ(run({"--no-header"}).out, "");
}

TEST_F(Export, BadRecordsAreSaidAndTheGoodOnesGoOn) {
  RawRecord past = worked_example();
  past.u8(221, 40);
  RawRecord unended = worked_example();
  // Bytes 46 to 95 are the whole of text_2, so its NUL is gone and text_3 follows directly.
  for (size_t i = 0; i < 50; ++i) unended.u8(46 + i, 'x');
  RawRecord all_texts = worked_example();
  // Bytes 14 to 195 are the four texts, 32 + 3 * 50 = 182 bytes, and none keeps a NUL.
  for (size_t i = 14; i < 196; ++i) all_texts.u8(i, 'y');
  std::string good = worked_example().bytes();
  struct Case {
    const char* name;
    std::string acct;
    std::vector<std::string> warnings;
    size_t records;
  } cases[] = {
      {"short last block",
       good + std::string(488, '\x01'),
       {"record 2 (offset 512): the file ends with 488 bytes, less than a block; not exported"},
       1},
      {"a piece alone",
       std::string(100, 'z'),
       {"record 1 (offset 0): the file ends with 100 bytes, less than a block; not exported"},
       0},
      {"entry count past the block",
       good + past.bytes() + good,
       {"record 2 (offset 512): entry_count 40 is past its block; took the 29 entries it holds"},
       3},
      {"a text without a NUL",
       unended.bytes() + good,
       {"record 1 (offset 0): text_2 has no NUL; taken to its field's end"},
       2},
      {"no text has a NUL",
       good + good + all_texts.bytes(),
       {"record 3 (offset 1024): text_1 has no NUL; taken to its field's end",
        "record 3 (offset 1024): text_2 has no NUL; taken to its field's end",
        "record 3 (offset 1024): text_3 has no NUL; taken to its field's end",
        "record 3 (offset 1024): text_4 has no NUL; taken to its field's end"},
       3},
  };
  for (const Case& c : cases) {
    write_file(file("acct"), c.acct);
    Outcome r = run({"--format=json", "--output=" + file("out.json"), file("acct")});
    // Damaged records are no failure of the run: it warns, exports what it can and exits with 0.
    EXPECT_EQ(r.status, 0) << c.name;
    std::string expected;
    for (const std::string& w : c.warnings) expected += said(w);
    EXPECT_EQ(r.err, expected) << c.name;
    EXPECT_EQ(read_back("json", file("out.json")).size(), c.records) << c.name;
  }
  // What the bad records still give.
  write_file(file("acct"), past.bytes() + unended.bytes() + all_texts.bytes());
  run({"--format=json", "--output=" + file("out.json"), file("acct")});
  std::vector<std::string> lines = read_back("json", file("out.json"));
  ASSERT_EQ(lines.size(), 3u);
  // The exported count is the 29 entries taken, not the 40 in the record. After the two real
  // entries come the zero bytes of the unused ones.
  EXPECT_NE(lines[0].find(",2,4096,29,[[2,1,26,1],[3,3,2,0],[0,0,0,0],"), std::string::npos);
  // The closing quote right after 50 characters shows that reading stopped at the field's end and
  // took nothing from text_3.
  EXPECT_NE(lines[1].find(",\"" + std::string(50, 'x') + "\","), std::string::npos);
  EXPECT_NE(lines[2].find(",\"" + std::string(32, 'y') + "\",\"" + std::string(50, 'y') + "\","),
            std::string::npos);
}

TEST_F(Export, SinceAndUntilTakeTheFirstStamp) {
  write_file(file("acct"), blocks({
                               dated({0, 0, 10, 14, 6, 96, 0, 19}),    // 1996-06-14T10:00:00
                               dated({0, 0, 0, 15, 6, 96, 0, 19}),     // 1996-06-15T00:00:00
                               dated({59, 59, 23, 15, 6, 96, 0, 19}),  // 1996-06-15T23:59:59
                               dated({0, 0, 8, 16, 6, 96, 0, 19}),     // 1996-06-16T08:00:00
                               dated({0, 0, 0, 0, 0, 0, 0, 0}),        // no date
                           }));
  // Both bounds are inclusive. A bare date in --until covers its whole day, so record 3 at
  // 23:59:59 is in, while the same day with 00:00:00 ends at record 2. A space may stand for the
  // T. Record 5, which has no date, appears only when no bound is given.
  struct Case {
    std::vector<std::string> args;
    std::vector<int> positions;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5}},
      {{"--since=1996-06-15"}, {2, 3, 4}},
      {{"--until=1996-06-15"}, {1, 2, 3}},
      {{"--since=1996-06-15", "--until=1996-06-15"}, {2, 3}},
      {{"--since=1996-06-15T12:00:00"}, {3, 4}},
      {{"--until", "1996-06-15 00:00:00"}, {1, 2}},
      {{"--since=2000-01-01"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--format=json", "--output=" + file("out.json"), file("acct")});
    EXPECT_EQ(run(args).status, 0);
    EXPECT_EQ(positions(file("out.json")), c.positions) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST_F(Export, NewTakesOnlyWhatTheLastCompleteRunDidNot) {
  std::string state = file("state");
  std::vector<std::string> args = {"--format=json", "--new=" + state, file("acct")};
  std::vector<RawRecord> first(3, worked_example());
  write_file(file("acct"), blocks(first));

  // 1: every record, and the state after them.
  Outcome r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(file("out.json"), r.out);
  EXPECT_EQ(positions(file("out.json")), (std::vector<int>{1, 2, 3}));
  std::string after_first = read_file(state);
  // An empty state would make the comparisons with after_first below prove nothing.
  ASSERT_NE(after_first, "");

  // 2: more records; the run is killed while its output is read, then one
  // fails to write its output. Neither moves the state on.
  std::vector<RawRecord> more(2000, worked_example());
  write_file(file("acct"), blocks(first) + blocks(more));
  std::string fifo = file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = spawn(tallyexport, args, {root_.dir, fifo, file("err")});
  // Opening a fifo waits for its other end, so the exporter has to be started first.
  int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char some[4096];
  // Getting bytes proves that the run was already delivering output when the signal comes.
  ASSERT_GT(read(fd, some, sizeof some), 0);
  kill(pid, SIGKILL);
  int status = wait_for(pid);
  // Closed only once the process is gone, so that a broken pipe can't be what ended it.
  close(fd);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_file(state), after_first);
  // Each write to /dev/full fails as on a full disk.
  r = run(args, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't write standard output"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(state), after_first);

  // 3: exactly the records the interrupted runs did not deliver.
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(file("out.json"), r.out);
  std::vector<int> expected;
  // Three records were delivered by the first run and 2000 follow: 3 + 2000 = 2003.
  for (int p = 4; p <= 2003; ++p) expected.push_back(p);
  EXPECT_EQ(positions(file("out.json")), expected);

  // Nothing new: nothing exported; a short tail waits until it is whole.
  write_file(file("acct"), blocks(first) + blocks(more) + std::string(100, '\0'));
  r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The whole record stands where the short tail was. That it comes out as 2004 shows the state
  // had not moved past the tail.
  write_file(file("acct"), blocks(first) + blocks(more) + worked_example().bytes());
  r = run(args);
  write_file(file("out.json"), r.out);
  EXPECT_EQ(positions(file("out.json")), std::vector<int>{2004});

  // A file replaced since (other records at the state's place) is taken
  // from its start again.
  RawRecord other = worked_example();
  other.text(14, 32, "other");
  // The new file is longer than the 2004 records already taken, so its size gives nothing away and
  // only the contents can show that it was replaced.
  write_file(file("acct"), blocks(std::vector<RawRecord>(2005, other)));
  r = run(args);
  EXPECT_NE(r.err.find("no longer holds the records"), std::string::npos) << r.err;
  write_file(file("out.json"), r.out);
  EXPECT_EQ(positions(file("out.json")).size(), 2005u);
}

TEST_F(Export, SqliteStoresEachRecordOnceAndAnswersQueries) {
  auto record = [](const char* text_1, uint32_t total_1) {
    RawRecord r = worked_example();
    // The deduced return type is never a reference, so the caller gets a record by value and
    // nothing that refers to the local r.
    return r.text(14, 32, text_1).u32(213, total_1);
  };
  write_file(file("acct"), blocks({record("A", 1), record("B", 2), record("A", 3)}));
  std::string db = file("acct.db");
  std::vector<std::string> args = {"--format=sqlite", "--output=" + db, file("acct")};
  // The second run meets its own records in the database and must add nothing and say nothing.
  for (int i = 0; i < 2; ++i) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  auto query = [&](const std::string& sql) {
    std::string out = file("sql.out");
    // The exit status is not looked at: a query that fails shows as output that differs from the
    // expected text.
    wait_for(spawn("/usr/bin/sqlite3", {db, sql}, {root_.dir, out, ""}));
    return read_file(out);
  };
  EXPECT_EQ(query("select text_1, sum(total_1) from records group by text_1"), "A|4\nB|2\n");
  // Three records with two entries each, not doubled by the second run.
  EXPECT_EQ(query("select count(*) from records; select count(*) from usage_entries"), "3\n6\n");

  // More records later: only they are added. A record that differs from
  // the one stored at its position keeps the stored one and is said.
  write_file(file("acct"),
             blocks({record("A", 1), record("C", 5), record("A", 3), record("B", 7)}));
  Outcome r = run(args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, said("record 2: " + db +
                        " holds another record at this position; the stored one is kept"));
  // B is the stored 2 plus the new 7. The conflicting C with 5 is in no group, and A is still 1 +
  // 3.
  EXPECT_EQ(query("select text_1, sum(total_1) from records group by text_1"), "A|4\nB|9\n");
}

TEST_F(Export, SummaryPerValueOfAText) {
  auto record = [](const char* text_3, uint32_t total_1, uint32_t total_2) {
    RawRecord r = worked_example();
    return r.text(96, 50, text_3).u32(213, total_1).u32(217, total_2);
  };
  // The total_2 values of ann add up to 10 + 2 * 4000000000 = 8000000010, more than 32 bits hold,
  // so the sums need a wider type than the fields. The comma in "bo,b" makes the CSV output quote
  // the name.
  write_file(file("acct"), blocks({record("ann", 1, 10), record("bo,b", 2, 20),
                                   record("ann", 3, 4000000000u), record("ann", 4, 4000000000u)}));
  // Without a text name all records form one group, and that line is printed with zeros even when
  // the filter leaves no record.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--summary=text_3"},
       "text_3,records,total_1,total_2\nann,3,8,8000000010\n\"bo,b\",1,2,20\n"},
      {{"--summary=text_3", "--format=json"},
       "{\"text_3\":\"ann\",\"records\":3,\"total_1\":8,\"total_2\":8000000010}\n"
       "{\"text_3\":\"bo,b\",\"records\":1,\"total_1\":2,\"total_2\":20}\n"},
      {{"--summary", "--crlf"}, "records,total_1,total_2\r\n4,10,8000000030\r\n"},
      {{"--summary", "--since=2000-01-01"}, "records,total_1,total_2\n0,0,0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(file("acct"));
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(Export, PlantedNamesAreRefused) {
  write_file(file("acct"), worked_example().bytes());
  write_file(file("victim"), "keep");
  struct Case {
    const char* name;
    Plant how;
    std::vector<std::string> args;  // the planted name is file("planted")
    const char* says;
  } cases[] = {
      {"output link",
       Plant::symbolic_link,
       {"--output=" + file("planted"), file("acct")},
       "refused output file"},
      {"output fifo",
       Plant::fifo,
       {"--output=" + file("planted"), file("acct")},
       "refused output file"},
      {"database link",
       Plant::symbolic_link,
       {"--format=sqlite", "--output=" + file("planted"), file("acct")},
       "refused database"},
      {"state link",
       Plant::symbolic_link,
       {"--new=" + file("planted"), file("acct")},
       "refused state file"},
      {"accounting fifo", Plant::fifo, {file("planted")}, "refused accounting file"},
  };
  for (const Case& c : cases) {
    // The name still holds what the case before planted there.
    remove_tree(file("planted"));
    ASSERT_TRUE(plant(file("planted"), file("victim"), c.how)) << c.name;
    // Nobody holds the other end of a planted fifo, so an ordinary blocking open would wait here
    // instead of ending with status 1.
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
    // For the links this shows that nothing was written through them before the refusal.
    EXPECT_EQ(read_file(file("victim")), "keep") << c.name;
  }
  // The state file is made beside its name under a name of its own and
  // renamed into place: a plain file of the owner's, and nothing left over.
  remove_tree(file("planted"));
  EXPECT_EQ(run({"--new=" + file("state"), file("acct")}).status, 0);
  struct stat st;
  // lstat doesn't follow links, so a link left under the name would fail the check for a regular
  // file.
  ASSERT_EQ(lstat(file("state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& name : files_in(root_.dir))
    EXPECT_TRUE(name.rfind("state.", 0) != 0) << name;
}

TEST_F(Export, BadArgumentsAreRefused) {
  // These fail on the arguments alone: month 13 and hour 25 are well formed but don't exist,
  // sqlite needs an --output and takes no --summary, a summary groups by a text and not by a
  // total, --crlf takes no value and --output requires one, and only one accounting file may be
  // named.
  const std::vector<std::string> cases[] = {
      {"--format=xml"},
      {"--bogus"},
      {"--since=1996-13-01"},
      {"--until=yesterday"},
      {"--since=1996-06-15T25:00:00"},
      {"--format=sqlite"},
      {"--format=sqlite", "--output=x", "--summary"},
      {"--summary=total_1"},
      {"--crlf=yes"},
      {"--output"},
      {"one", "two"},
  };
  for (const std::vector<std::string>& args : cases) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << args[0];
  }
  // Valid arguments with a file that can't be opened give status 1 and the system's reason,
  // without the usage text that goes with status 2.
  Outcome r = run({file("nothing-here")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, said("can't open accounting file " + file("nothing-here") +
                        ": No such file or directory"));
}

}  // namespace
