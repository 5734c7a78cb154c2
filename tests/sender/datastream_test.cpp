// The chunk readers of the data stream: where chunks end in text and binary
// mode, the added carriage returns, and the two trigger bytes.
#include "sender/datastream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sender_fixture.h"

namespace {

class ChunkTest : public SenderTest {};

struct Chunks {
  std::vector<int> results;  // what each call returned, up to the final 0
  std::string bytes;         // the bytes of every chunk, in order
  int naps = 0;              // chunks that ended at the delay trigger
};

// A pipe whose far end a thread writes: first, then after pause_ms the
// rest, then the end.
class PipeInput {
 public:
  PipeInput(std::string first, int pause_ms = 0, std::string rest = "") {
    int fds[2];
    if (pipe(fds) != 0) return;
    stream_ = fdopen(fds[0], "r");
    writer_ = std::thread([w = fds[1], first = std::move(first), pause_ms, rest = std::move(rest)] {
      sigset_t pipe_signal;  // a reader that stops early ends the writer, not the test
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      auto put = [w](const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
          ssize_t n = write(w, bytes.data() + at, bytes.size() - at);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      };
      put(first);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      put(rest);
      close(w);
    });
  }
  ~PipeInput() {
    if (stream_ != nullptr) fclose(stream_);
    if (writer_.joinable()) writer_.join();
  }
  FILE* stream() const { return stream_; }

 private:
  FILE* stream_ = nullptr;
  std::thread writer_;
};

// Reads input to its end through the reader send_data would use, from a
// file (read ahead in large blocks) or from a pipe (read as it comes).
Chunks read_all(const std::string& input, int room = 1024, bool from_file = false) {
  Chunks out;
  FILE* f = nullptr;
  PipeInput pipe_input(from_file ? "" : input);
  if (from_file) {
    f = tmpfile();
    fwrite(input.data(), 1, input.size(), f);
    rewind(f);
  } else {
    f = pipe_input.stream();
  }
  start_stream(f);
  const bool triggers = !sender.poll_trigger.empty() || !sender.delay_trigger.empty();
  std::vector<char> buf(static_cast<std::size_t>(room > 0 ? room : 1));
  for (int i = 0; i < 100000; ++i) {  // a bound in case a reader never ends
    int r = triggers ? getline_or_trigger(buf.data(), room, f) : get_line(buf.data(), room, f);
    out.results.push_back(r);
    if (r == 0) break;
    out.bytes.append(buf.data(), static_cast<std::size_t>(r < 0 ? ~r : r));
    if (sender.nap_time) {
      ++out.naps;
      sender.nap_time = 0;
    }
  }
  if (from_file) fclose(f);
  return out;
}

TEST_F(ChunkTest, ChunkBoundariesAndTriggers) {
  const std::string x1022(1022, 'x');
  struct Case {
    const char* what;
    bool binary;
    const char* poll;   // poll trigger ("" none)
    const char* delay;  // delay trigger ("" none)
    std::string input;
    std::vector<int> results;
    std::string bytes;
    int naps;
  } cases[] = {
      {"text: a carriage return behind each line feed",
       false,
       "",
       "",
       "AB\nC",
       {5, 0},
       "AB\n\rC",
       0},
      {"binary: bytes as they are", true, "", "", "AB\nC", {4, 0}, "AB\nC", 0},
      {"text without line feeds: 1023 positions a chunk",
       false,
       "",
       "",
       std::string(2000, 'x'),
       {1023, 977, 0},
       std::string(2000, 'x'),
       0},
      {"text: a line feed at 1022 used ends a 1024-byte chunk",
       false,
       "",
       "",
       x1022 + "\ny",
       {1024, 1, 0},
       x1022 + "\n\ry",
       0},
      {"text: a line feed at 1023 used starts the next chunk",
       false,
       "",
       "",
       x1022 + "x\n",
       {1023, 2, 0},
       x1022 + "x\n\r",
       0},
      {"binary: 1024 bytes a chunk",
       true,
       "",
       "",
       std::string(2500, 'b'),
       {1024, 1024, 452, 0},
       std::string(2500, 'b'),
       0},
      {"empty file", false, "", "", "", {0}, "", 0},
      {"poll trigger first: nothing before it", false, "~", "", "~ab", {-1, 2, 0}, "ab", 0},
      {"poll and delay the same byte: the poll wins", false, "~", "~", "a~b", {~1, 1, 0}, "ab", 0},
      {"delay trigger in text mode", false, "", "~", "ab~cd", {~2, 2, 0}, "abcd", 1},
      {"delay trigger in binary mode is data", true, "", "~", "a~b", {3, 0}, "a~b", 0},
      {"binary, only the delay trigger: zero bytes are data",
       true,
       "",
       "~",
       std::string("\0\0", 2),
       {2, 0},
       std::string("\0\0", 2),
       0},
      {"poll trigger 255 in binary mode",
       true,
       "\xff",
       "",
       "a\xff"
       "b",
       {~1, 1, 0},
       "ab",
       0},
      {"poll trigger line feed: removed, no carriage return",
       false,
       "\n",
       "",
       "a\nb",
       {~1, 1, 0},
       "ab",
       0},
      {"text with triggers: a line feed still gets its carriage return",
       false,
       "~",
       "",
       "a\nb~",
       {~4, 0},
       "a\n\rb",
       0},
  };
  for (bool from_file : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (from_file ? ", from a file" : ", from a pipe"));
      fresh_state();
      sender.binary_data = c.binary ? 1 : 0;
      sender.poll_trigger.assign(c.poll);
      sender.delay_trigger.assign(c.delay);
      Chunks got = read_all(c.input, 1024, from_file);
      EXPECT_EQ(got.results, c.results);
      EXPECT_TRUE(got.bytes == c.bytes) << got.bytes.size() << " bytes";
      EXPECT_EQ(got.naps, c.naps);
    }
  }
}

TEST_F(ChunkTest, FileAndPipeCutTheSameChunksAcrossReadAheadBlocks) {
  std::string input(300000, '\0');  // more than two read-ahead blocks
  unsigned v = 12345;
  for (char& ch : input) {
    v = v * 1103515245 + 12345;
    ch = static_cast<char>(v >> 16);
  }
  for (int binary : {0, 1}) {
    for (const char* poll : {"", "\n"}) {
      SCOPED_TRACE(std::to_string(binary) + " poll \"" + poll + "\"");
      fresh_state();
      sender.binary_data = binary;
      sender.poll_trigger.assign(poll);
      Chunks piped = read_all(input);
      Chunks file = read_all(input, 1024, true);
      EXPECT_EQ(piped.results, file.results);
      EXPECT_TRUE(piped.bytes == file.bytes);
      if (poll[0] == '\0') {
        std::string want;
        for (char ch : input) {
          want += ch;
          if (ch == '\n' && binary == 0) want += '\r';
        }
        EXPECT_TRUE(file.bytes == want);
      }
    }
  }
}

// The chunk sizes of text mode by the rule itself, byte by byte: a line
// feed takes two positions, and a chunk ends once it holds room - 1 or more.
std::vector<int> text_chunk_sizes(const std::string& input, int room) {
  std::vector<int> sizes;
  int used = 0;
  for (char ch : input) {
    used += ch == '\n' ? 2 : 1;
    if (used >= room - 1) {
      sizes.push_back(used);
      used = 0;
    }
  }
  if (used > 0) sizes.push_back(used);
  sizes.push_back(0);
  return sizes;
}

TEST_F(ChunkTest, TextChunksEndByTheByteRuleWhateverTheLineLengths) {
  // Lines of every length around the sizes the reader copies in, packed so
  // that line feeds fall at every offset of a chunk and of a read-ahead
  // block, several to a few bytes; the last line has no line feed.
  const int lengths[] = {0, 1, 2, 14, 15, 16, 17, 30, 31, 32, 33, 76, 1021, 1022, 1023, 1024, 2000};
  std::string input;
  unsigned v = 7;
  while (input.size() < 300000) {
    v = v * 1103515245 + 12345;
    input.append(static_cast<std::size_t>(lengths[(v >> 16) % std::size(lengths)]), 'a');
    input += '\n';
  }
  input += "no line feed at the end";
  std::string want;
  for (char ch : input) {
    want += ch;
    if (ch == '\n') want += '\r';
  }
  for (int room : {1024, 17, 18, 33}) {
    std::vector<int> sizes = text_chunk_sizes(input, room);
    for (bool from_file : {false, true}) {
      SCOPED_TRACE("room " + std::to_string(room) +
                   (from_file ? ", from a file" : ", from a pipe"));
      fresh_state();
      Chunks got = read_all(input, room, from_file);
      EXPECT_TRUE(got.results == sizes) << got.results.size() << " chunks, not " << sizes.size();
      EXPECT_TRUE(got.bytes == want) << got.bytes.size() << " bytes, not " << want.size();
    }
  }
}

TEST_F(ChunkTest, AChunkFromAPipeWaitsOnlyForTheBytesItNeeds) {
  std::string lines;  // 1000 bytes, 40 of them line feeds: 1040 positions
  for (int i = 0; i < 40; ++i) lines += std::string(24, 'x') + "\n";
  struct Case {
    const char* what;
    int binary;
    const char* poll;
    std::string first;  // what comes before the writer pauses
    int result;         // what the first chunk must be, before the pause ends
  } cases[] = {
      {"a trigger ends the chunk", 1, "~", "abc~", ~3},
      {"text: line feeds fill the chunk early", 0, "", lines, 1023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_state();
    sender.binary_data = c.binary;
    sender.poll_trigger.assign(c.poll);
    PipeInput in(c.first, 1500, "rest");
    start_stream(in.stream());
    char buf[1024];
    auto start = std::chrono::steady_clock::now();
    int r = c.poll[0] != '\0' ? getline_or_trigger(buf, sizeof buf, in.stream())
                              : get_line(buf, sizeof buf, in.stream());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(r, c.result);
  }
}

TEST_F(ChunkTest, InputThatIsNotAFileEndsOnceAndMayBeNonBlocking) {
  // A terminal gives its end of input once; what is typed after it is no
  // part of the job.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  FILE* tty = fopen(ptsname(master), "r");
  ASSERT_NE(tty, nullptr);
  const char typed[] =
      "hello\n\x04"
      "after\n\x04";
  ASSERT_EQ(write(master, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
  fresh_state();
  start_stream(tty);
  char buf[1024];
  EXPECT_EQ(get_line(buf, sizeof buf, tty), 7);  // "hello\n\r"
  EXPECT_EQ(get_line(buf, sizeof buf, tty), 0);
  fclose(tty);
  close(master);

  // A non-blocking pipe: the reader waits for the bytes instead of taking
  // "nothing yet" for the end.
  PipeInput late("", 200, "late");
  fcntl(fileno(late.stream()), F_SETFL, fcntl(fileno(late.stream()), F_GETFL) | O_NONBLOCK);
  sender.binary_data = 1;
  start_stream(late.stream());
  EXPECT_EQ(get_line(buf, sizeof buf, late.stream()), 4);
  EXPECT_EQ(std::string(buf, 4), "late");
  EXPECT_EQ(get_line(buf, sizeof buf, late.stream()), 0);
}

TEST_F(ChunkTest, RoomBelowTwoReadsNothing) {
  for (bool triggers : {false, true}) {
    for (int binary : {0, 1}) {
      fresh_state();
      sender.binary_data = binary;
      if (triggers) sender.poll_trigger.assign("~");
      EXPECT_EQ(read_all("abc", 1).results, std::vector<int>{0}) << triggers << binary;
    }
  }
}

TEST_F(ChunkTest, ReadsTheStreamItIsGiven) {
  std::string a = "first", b = "second";
  FILE* fa = fmemopen(a.data(), a.size(), "r");
  FILE* fb = fmemopen(b.data(), b.size(), "r");
  char buf[16];
  start_stream(fa);
  EXPECT_EQ(get_line(buf, 3, fa), 2);
  EXPECT_EQ(get_line(buf, sizeof buf, fb), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  fclose(fa);
  fclose(fb);
}

}  // namespace
