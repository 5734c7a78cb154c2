// Text laid out as pages, from memory: the first byte picks the language
// and a page (a small one, so lines wrap and pages fill). No byte of the
// text may reach the output as a command: PCL lines hold printable Latin-1
// and their line and page ends only, PostScript has no byte outside
// printable ASCII but its line ends.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "printerapp/text_pages.h"

namespace {

int memory_file(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

std::string contents(int fd) {
  std::string all;
  char block[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) all.append(block, n);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static int in = memory_file("text");
  static int out = memory_file("pages");
  TextPages pages;
  pages.language = (data[0] & 1) != 0 ? TEXT_PCL : TEXT_POSTSCRIPT;
  if ((data[0] & 2) != 0) pages.width = pages.length = 3810;  // 10 columns, 3 lines
  pages.title = "fuzz";
  if (ftruncate(in, 0) < 0 || pwrite(in, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1) ||
      lseek(in, 0, SEEK_SET) < 0 || ftruncate(out, 0) < 0 || lseek(out, 0, SEEK_SET) < 0)
    __builtin_trap();
  int count = write_text_pages(in, out, pages);
  if (count < 0) __builtin_trap();
  std::string got = contents(out);
  if (pages.language == TEXT_PCL) {
    // The set-up ends with the font's "T"; the document with a reset.
    std::size_t body = got.find("3T");
    if (body == std::string::npos || got.size() < body + 4 ||
        got.compare(got.size() - 2, 2, "\033E") != 0)
      __builtin_trap();
    for (std::size_t i = body + 2; i + 2 < got.size(); ++i) {
      auto c = static_cast<unsigned char>(got[i]);
      bool ok = c == '\r' || c == '\n' || c == '\f' || (c >= 0x20 && c < 0x7f) || c >= 0xa0;
      if (!ok) __builtin_trap();
    }
  } else {
    for (char ch : got) {
      auto c = static_cast<unsigned char>(ch);
      if (c != '\n' && (c < 0x20 || c >= 0x7f)) __builtin_trap();
    }
    if (got.find("%%Pages: " + std::to_string(count) + "\n%%EOF\n") == std::string::npos)
      __builtin_trap();
  }
  return 0;
}
