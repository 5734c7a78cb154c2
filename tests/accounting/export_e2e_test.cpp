// The export as a new user tries it: tallyd collects what korsim sends, and
// tallyexport turns the accounting file into a CSV with the record's columns
// and a database that answers "how much per ...".
#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/tools.h"

using namespace acct_test;

namespace {

const std::string tallyd = TALLYD_EXE;
const std::string korsim = KORSIM_EXE;
const std::string tallyexport = TALLYEXPORT_EXE;
const std::string readback = READBACK_PY;

// Runs exe to its end; its exit status, -1 when it did not exit by itself.
int finish(const std::string& exe, const std::vector<std::string>& args, const TempRoot& root,
           const std::string& out) {
  int st = wait_for(spawn(exe, args, {root.dir, out, root.path("/err")}));
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ExportAcceptance, CollectedRecordsBecomeACsvAndADatabase) {
  KOR_NEED_TOOL("/usr/bin/python3", "python3");
  KOR_NEED_TOOL("/usr/bin/sqlite3", "sqlite3");
  TempRoot root;
  pid_t collector =
      spawn(tallyd, {}, {root.dir, root.path("/tallyd.out"), root.path("/tallyd.err")});
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop{collector};
  ASSERT_TRUE(eventually([&] { return bound_udp(collector, 3010); }));
  ASSERT_EQ(finish(korsim, {"--addr=127.0.26.2", "--acct-host=127.0.26.1", "--acct-count=12"}, root,
                   root.path("/korsim.out")),
            0)
      << read_file(root.path("/korsim.out"));
  ASSERT_EQ(read_file(root.accounting()).size(), 12u * 512);

  // The CSV: the header and one row per record, as Python's csv reads it.
  std::string csv = root.path("/acct.csv");
  ASSERT_EQ(finish(tallyexport, {"--output=" + csv}, root, ""), 0) << read_file(root.path("/err"));
  const std::string columns =
      "key_word,key_byte,aux_1,aux_2,aux_3,key_text,key_code,key_number,text_1,text_2,text_3,"
      "text_4,state_code,stamp_1,stamp_2,total_1,total_2,entry_count,entry1_value_1,";
  EXPECT_EQ(read_file(csv).substr(0, columns.size()), columns);
  ASSERT_EQ(finish("/usr/bin/python3", {readback, "csv", csv}, root, root.path("/rows")), 0)
      << read_file(root.path("/err"));
  std::string rows = read_file(root.path("/rows"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 12) << rows;
  EXPECT_NE(rows.find(R"("K00001",7,1,"korsim","job 1","user1",)"), std::string::npos) << rows;

  // The database: how much per text_1 and per text_3.
  std::string db = root.path("/acct.db");
  ASSERT_EQ(finish(tallyexport, {"--format=sqlite", "--output=" + db}, root, ""), 0)
      << read_file(root.path("/err"));
  ASSERT_EQ(finish("/usr/bin/sqlite3",
                   {db,
                    "select text_1, sum(total_1) from records group by text_1;"
                    "select text_3, sum(total_1) from records group by text_3 limit 3"},
                   root, root.path("/sql")),
            0);
  EXPECT_EQ(read_file(root.path("/sql")), "korsim|78\nuser0|10\nuser1|12\nuser2|14\n");
}

}  // namespace
