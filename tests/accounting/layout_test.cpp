// The shared record layout against records built byte by byte, the
// collector's acknowledgement, and the collector's store of one block.
#include <gtest/gtest.h>

#include "accounting/collector.h"
#include "accounting/record.h"
#include "support.h"

using namespace acct_test;

namespace {

// RawRecord writes its bytes at literal offsets without using the shared layout, so a moved or
// resized member of AccountingRecord shows up here as a wrong value instead of moving both sides
// together.
TEST(Layout, FieldsSitAtTheirOffsets) {
  RawRecord r = worked_example();
  // The example leaves byte 196 at zero and the second total at 4096. Four different bytes, 01 02
  // 03 04, make a swapped byte order or a shift by one visible, and the commas show that the text
  // is taken as it stands.
  r.u8(196, 0x5A).u32(217, 0x01020304).text(146, 50, "unknown,1,2");
  AccountingRecord rec;
  record_from_block(r.b.data(), rec);
  EXPECT_EQ(iset(raw16(rec.key_word)), 0x002A);
  EXPECT_EQ(rec.key_byte, 1);
  EXPECT_EQ(rec.aux_3, 12);
  // The six characters fill bytes 6-11 completely and byte 12 already holds the next field, so
  // there is no terminator to rely on and the length must be given.
  EXPECT_EQ(std::string(rec.key_text, 6), "ABC123");
  EXPECT_EQ(rec.key_code, 3);
  EXPECT_EQ(rec.key_number, 17);
  EXPECT_STREQ(rec.text_1, "AAA");
  EXPECT_STREQ(rec.text_2, "BBB");
  EXPECT_STREQ(rec.text_3, "CCC");
  EXPECT_STREQ(rec.text_4, "unknown,1,2");
  EXPECT_EQ(rec.state_code, 0x5A);
  EXPECT_EQ(rec.stamp_1.seconds, 5);
  EXPECT_EQ(rec.stamp_1.hours, 13);
  // The date bytes do not follow the numbering of the members: the stamp starts at 197, byte 200
  // holds 15 (date_2) and byte 201 holds 6 (date_1).
  EXPECT_EQ(rec.stamp_1.date_1, 6);
  EXPECT_EQ(rec.stamp_1.date_2, 15);
  EXPECT_EQ(rec.stamp_1.century, 19);
  EXPECT_EQ(rec.stamp_2.seconds, 40);
  EXPECT_EQ(wset(raw32(rec.total_1)), 2u);
  EXPECT_EQ(wset(raw32(rec.total_2)), 0x01020304u);
  EXPECT_EQ(rec.entry_count, 2);
  EXPECT_EQ(wset(raw32(rec.entries[1].value_1)), 3u);
  EXPECT_EQ(rec.entries[0].major_code, 0x1A);
  EXPECT_EQ(rec.entries[1].minor_code, 0);
}

TEST(Layout, KeyCodeIsSigned) {
  RawRecord r;
  // 0xF0 is 240 unsigned and 240 - 256 = -16 signed, so an unsigned member would fail here.
  r.u8(12, 0xF0);
  AccountingRecord rec;
  record_from_block(r.b.data(), rec);
  EXPECT_EQ(rec.key_code, -16);
}

TEST(Layout, EntriesTakenNeverPassTheBlock) {
  struct Case {
    unsigned claimed;
    // Entries start at byte 222 and take 10 bytes each, so 29 of them end exactly at 512. A claim
    // of 30 would reach byte 522, hence the cap.
    size_t taken;
  } cases[] = {{0, 0}, {1, 1}, {29, 29}, {30, 29}, {255, 29}};
  for (const Case& c : cases) {
    RawRecord r;
    r.u8(221, c.claimed);
    AccountingRecord rec;
    record_from_block(r.b.data(), rec);
    EXPECT_EQ(entries_in(rec), c.taken) << c.claimed;
  }
  RawRecord r;
  // Entry 28 is the last that fits: it covers bytes 502-511, and its minor code is the final byte
  // of the block.
  r.entry(28, 0xDEADBEEF, 7, 0xAB, 0xCD);
  AccountingRecord rec;
  record_from_block(r.b.data(), rec);
  EXPECT_EQ(wset(raw32(rec.entries[28].value_1)), 0xDEADBEEFu);
  EXPECT_EQ(rec.entries[28].minor_code, 0xCD);
}

TEST(Ack, CopiesTheIdentifyingBytesAsTheyStand) {
  struct Case {
    std::string record;
  } cases[] = {{counting(512, 1)}, {counting(512, 0xF0)}, {std::string(512, '\xff')}};
  for (const Case& c : cases) {
    unsigned char ack[ack_size];
    qen_work(reinterpret_cast<const unsigned char*>(c.record.data()), ack);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ack), ack_size), ack_of(c.record));
  }
  std::string r = counting(512, 1);
  unsigned char ack[ack_size];
  qen_work(reinterpret_cast<const unsigned char*>(r.data()), ack);
  // Spelled out so that the check does not rest on ack_of alone. Byte i of the record is i + 1, so
  // bytes 0-2 give 01-03 and bytes 6-13 give 07-0E.
  const unsigned char want[] = {0x01, 0x02, 0x03, 0x00, 0x07, 0x08,
                                0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  EXPECT_EQ(0, memcmp(ack, want, sizeof want));
}

// store_record in this process, against a temporary accounting file.
class Store : public ::testing::Test {
 protected:
  // The collector object is shared by the whole process, so each test points its log and file name
  // at its own buffer and folder before calling store_record.
  void SetUp() override {
    log_ = open_memstream(&logbuf_, &loglen_);
    collector.lfp = log_;
    collector.timestamp = time(nullptr);
    ASSERT_TRUE(collector.datafile.assign(root_.accounting().c_str()));
  }
  // The stream must be closed before its buffer is freed, because closing still writes to it.
  // Clearing lfp keeps a later test from using the closed stream.
  void TearDown() override {
    fclose(log_);
    free(logbuf_);
    collector.lfp = nullptr;
  }
  std::string log() {
    // A memory stream brings logbuf_ and loglen_ up to date only on a flush or close.
    fflush(log_);
    return std::string(logbuf_, loglen_);
  }
  TempRoot root_;
  FILE* log_ = nullptr;
  char* logbuf_ = nullptr;
  size_t loglen_ = 0;
};

TEST_F(Store, AppendsWholeBlocksAndNeverTruncates) {
  write_file(root_.accounting(), counting(1024, 9));
  std::string a = counting(512, 1), b = counting(512, 77);
  EXPECT_EQ(store_record(reinterpret_cast<const unsigned char*>(a.data())), 0);
  EXPECT_EQ(store_record(reinterpret_cast<const unsigned char*>(b.data())), 0);
  EXPECT_EQ(read_file(root_.accounting()), counting(1024, 9) + a + b);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(collector.dpfp, nullptr);
}

TEST_F(Store, RefusedFileIsReportedWithItsReason) {
  struct Case {
    const char* name;
    int result;
    const char* reason;
  } cases[] = {
      {"directory", -1, "can't open accounting file %s: Is a directory; record not acknowledged"},
      {"missing folder", -1,
       "can't open accounting file %s: No such file or directory; record not acknowledged"},
      // A link is never followed, so the full disk behind it is never met.
      {"link to a full disk", -4,
       "refused accounting file %s: a symbolic link; record not acknowledged"},
  };
  std::string block(512, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left under this name, so that the next directory or link can
    // be created.
    remove_tree(root_.accounting());
    std::string path = root_.accounting();
    if (strcmp(c.name, "directory") == 0) mkdir(path.c_str(), 0755);
    if (strcmp(c.name, "missing folder") == 0) path = root_.path("/no/such/RA_ACCOUNT");
    if (strcmp(c.name, "link to a full disk") == 0) {
      ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    }
    ASSERT_TRUE(collector.datafile.assign(path.c_str()));
    // One log serves all the cases, so only the text after this point belongs to the current one.
    size_t before = log().size();
    EXPECT_EQ(store_record(reinterpret_cast<const unsigned char*>(block.data())), c.result);
    char want[512];
    snprintf(want, sizeof want, c.reason, path.c_str());
    std::string line = log().substr(before);
    EXPECT_NE(line.find(std::string("FATAL ERROR -  qe_echo: ") + want + "\n"), std::string::npos)
        << line;
    EXPECT_EQ(collector.dpfp, nullptr);
  }
}

}  // namespace
