/*
 * Checks the log's time stamps, error line and hex dump by catching the output in a memory stream
 * and comparing it exactly. The fixture replaces the global kor_clock with one that returns
 * fake_time, so tests set that before they log, and TearDown puts the old clock back.
 */
#include "common/logwriter.h"

#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"

namespace {

time_t fake_time = 0;
time_t fake_now() { return fake_time; }
unsigned fake_sleep(unsigned) { return 0; }

// Collects what a writer puts on a stream.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kor_clock;
    kor_clock = {fake_now, fake_sleep};
    fp_ = open_memstream(&buf_, &len_);
  }
  void TearDown() override {
    kor_clock = saved_;
    // The stream must be closed before its buffer is freed, since closing still writes to it.
    fclose(fp_);
    free(buf_);
  }
  std::string text() {
    // A memory stream brings buf_ and len_ up to date only when flushed or closed.
    fflush(fp_);
    return std::string(buf_, len_);
  }
  FILE* fp_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
  Clock saved_{};
};

TEST_F(LogCapture, StampHoursNeverWrap) {
  struct Case {
    long elapsed;
    const char* stamp;
  } cases[] = {{0, "00:00:00 "},
               {59, "00:00:59 "},
               {3661, "01:01:01 "},
               {90061, "25:01:01 "},
               {360000, "100:00:00 "}};
  for (const Case& c : cases) {
    // 90061 seconds are 25 hours, 1 minute and 1 second, so the hours run past 24.
    fake_time = 1000 + c.elapsed;
    logtime(fp_, 1000);
  }
  EXPECT_EQ(text(), "00:00:00 00:00:59 01:01:01 25:01:01 100:00:00 ");
}

TEST_F(LogCapture, FatalLineHasTwoSpacesAfterTheDash) {
  fake_time = 1005;
  write_error(fp_, 1000, "FATAL ERROR - ", "printer poll failed");
  EXPECT_EQ(text(), "00:00:05 FATAL ERROR -  printer poll failed\n");
}

TEST_F(LogCapture, DumpOfTwentyBytes) {
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(0x41 + i);
  bytes[1] = 0x0a;
  bytes[2] = 0x7f;
  dumphex(fp_, bytes, 20);
  EXPECT_EQ(text(),
            "41 0a 7f 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A..DEFGHIJKLMNOP\n"
            "51 52 53 54                                       QRST            \n");
}

TEST_F(LogCapture, DumpOfNothingWritesNothing) {
  dumphex(fp_, reinterpret_cast<const unsigned char*>("x"), 0);
  EXPECT_EQ(text(), "");
}

}  // namespace
