// A fresh sender state for each test, with the log captured in memory and a
// clock that stands still and pauses without waiting.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "sender/state.h"

// The sender state and kor_clock are global to the process, so SetUp replaces both before a test
// runs and TearDown puts the former clock back for tests outside this fixture.
class SenderTest : public ::testing::Test {
 protected:
  // SetUp does not reset this, so pauses in one test move the start time of the next. Compare
  // times with fake_time, not with 1000000.
  static inline time_t fake_time = 1000000;
  static inline std::vector<unsigned> pauses;
  static time_t fake_now() { return fake_time; }
  static unsigned fake_sleep(unsigned s) {
    pauses.push_back(s);
    fake_time += s;
    return 0;
  }

  void SetUp() override {
    sender = SenderState{};
    saved_clock_ = kor_clock;
    kor_clock = {fake_now, fake_sleep};
    pauses.clear();
    sender.timestamp = fake_time;
    sender.lfp = tmpfile();
    char dir[] = "/tmp/korsend-test-XXXXXX";
    root_ = mkdtemp(dir);
    setenv("KOR_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    if (sender.pcfp) fclose(sender.pcfp);
    if (sender.lfp) fclose(sender.lfp);
    kor_clock = saved_clock_;
    unsetenv("KOR_ROOT");
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup failed";
    sender = SenderState{};
  }

  // A new start state that keeps the captured log.
  void fresh_state() {
    // Only the log stream is carried over. A printcap stream still open here would lose its
    // pointer, so close it first.
    FILE* lfp = sender.lfp;
    sender = SenderState{};
    sender.lfp = lfp;
    sender.timestamp = fake_time;
  }

  std::string log() {
    fflush(sender.lfp);
    std::string text;
    char buf[4096];
    int fd = fileno(sender.lfp);
    for (off_t at = 0;;) {
      // pread leaves the descriptor's own position alone, so the sender's next write still goes to
      // the end of the log.
      ssize_t n = pread(fd, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  void clear_log() {
    fflush(sender.lfp);
    // Without the rewind, the next write would land at the old offset and leave a gap of zero
    // bytes before it.
    rewind(sender.lfp);
    if (ftruncate(fileno(sender.lfp), 0) != 0) ADD_FAILURE() << "truncate failed";
  }

  // Writes text as $KOR_ROOT/<path>, creating its directory.
  void write_file(const std::string& path, const std::string& text) {
    std::string full = root_ + path;
    // path must begin with a slash, since it is joined to root_ as it stands.
    std::string dir = full.substr(0, full.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* f = fopen(full.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  void write_printcap(const std::string& text) { write_file("/etc/printcap", text); }

  std::string root_;
  Clock saved_clock_{};
};
