#include "sender/printcap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/checked_open.h"
#include "common/paths.h"
#include "sender/state.h"

// The file is read through pc_block, so that a lookup, which starts again
// at the entry, finds the entry's bytes still held and costs no system call;
// a seek leaves the block only where it lands outside it.

// The next byte of the file; EOF at its end. What is read joins the block
// while it has room (the block is kept at the end of the file), else
// starts a new one.
static int next_byte() {
  if (sender.pc_block_next == sender.pc_block_len) {
    if (sender.pc_block_len == pc_block_size) {
      sender.pc_block_start += sender.pc_block_len;
      sender.pc_block_len = sender.pc_block_next = 0;
    }
    std::size_t room = static_cast<std::size_t>(pc_block_size - sender.pc_block_len);
    std::size_t n = fread(sender.pc_block + sender.pc_block_len, 1, room, sender.pcfp);
    if (n == 0) return EOF;
    sender.pc_block_len += static_cast<int>(n);
  }
  return static_cast<unsigned char>(sender.pc_block[sender.pc_block_next++]);
}

// Puts back the byte next_byte() has just given (not EOF).
static void unget_byte() { --sender.pc_block_next; }

// Moves the reader to file offset to. The first seek after the search goes
// to the stream in any case (a stream that cannot seek is refused there, and
// the block is read afresh); after that, a seek inside the block stays in it.
// 0, or -1 when the stream refuses the seek.
static int seek_to(long to) {
  long end = sender.pc_block_start + sender.pc_block_len;
  if (sender.pc_block_seeks && to >= sender.pc_block_start && to <= end) {
    sender.pc_block_next = static_cast<int>(to - sender.pc_block_start);
    clearerr(sender.pcfp);  // an end met before is looked for again
    return 0;
  }
  if (fseek(sender.pcfp, to, SEEK_SET) != 0) return -1;
  sender.pc_block_seeks = 1;
  sender.pc_block_start = to;
  sender.pc_block_len = sender.pc_block_next = 0;
  return 0;
}

int get_pc_char() {
  for (;;) {
    int c = next_byte();
    ++sender.pc_pos;
    if (c == '#' && sender.pc_bol) {
      // A comment line is skipped whole, its line end included.
      do {
        c = next_byte();
        ++sender.pc_pos;
      } while (c != '\n' && c != EOF);
      if (c == EOF) return EOF;
      continue;
    }
    sender.pc_bol = (c == '\n');
    return c;
  }
}

static void close_printcap() {
  if (sender.pcfp != nullptr) fclose(sender.pcfp);
  sender.pcfp = nullptr;
}

// Every lookup reads the entry again from its start, which only a regular
// file allows: anything else (a FIFO, a device) counts as a printcap that
// cannot be read. It is opened without waiting, so that a FIFO without a
// writer cannot hold the job (common/checked_open.h).
static FILE* open_printcap(const char* path) {
  int fd = open_regular_input(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

int printcap_path(FixedText<256>& path) {
  // Debian's cupsd keeps /etc/printcap as a link to a file it rewrites
  // whenever its queues change, so entries added there do not last: the
  // suite's own file, which no spooler writes, comes first wherever an
  // administrator has made it. Existence alone decides, so that one host
  // always reads one file.
  struct stat st;
  if (builtin_path(sender.kor_printcap_file.c_str(), path) == 0 && lstat(path.c_str(), &st) == 0)
    return 0;
  return builtin_path(sender.printcap_file.c_str(), path);
}

// Opens the file of printcap_path as pcfp, with nothing of it held yet.
// 0, or -1 when there is none that can be read.
static int open_printcap_file(FixedText<256>& path) {
  if (printcap_path(path) < 0) return -1;
  sender.pcfp = open_printcap(path.c_str());
  if (sender.pcfp == nullptr) return -1;
  setvbuf(sender.pcfp, nullptr, _IONBF, 0);  // read straight into pc_block
  sender.pc_block_start = 0;
  sender.pc_block_len = sender.pc_block_next = 0;
  sender.pc_block_seeks = 0;
  return 0;
}

int find_printcap_entry(const char* name) {
  FixedText<256> path;
  if (open_printcap_file(path) < 0) return -1;
  logprintf("         Printcap file: %s\n", path.c_str());
  return search_printcap_entry(name);
}

int next_printcap_printer(long* from, char* name, std::size_t cap) {
  name[0] = '\0';
  FixedText<256> path;
  if (sender.pcfp == nullptr && open_printcap_file(path) < 0) return -1;
  // Fields are read as the search reads them; *from is 0 or just past a
  // field's ":", where a line end that follows belongs to no field.
  if (seek_to(*from) < 0) {
    close_printcap();
    return -1;
  }
  sender.pc_pos = *from;
  sender.pc_bol = *from == 0;
  bool at_start = *from == 0;
  for (;;) {
    if (!at_start) {
      int next = next_byte();
      if (next != EOF) unget_byte();
      if (next == '\n') get_pc_char();
    }
    at_start = false;
    FixedText<260> field;  // "lp=" and the name
    std::size_t len = 0;
    bool fits = true;
    int c;
    while ((c = get_pc_char()) != ':' && c != EOF) {
      if (len + 1 < field.capacity)
        field.buf[len++] = static_cast<char>(c);
      else
        fits = false;
    }
    if (c == EOF) {
      close_printcap();
      return -1;
    }
    field.buf[len] = '\0';
    long end = sender.pc_pos;
    if (!fits || strncmp(field.c_str(), "lp=", 3) != 0 || len == 3 || len - 3 >= cap) continue;
    // The printer is listed at the first field of its name, the one the
    // search finds; the search leaves the entry open for get_string.
    if (fseek(sender.pcfp, 0, SEEK_SET) != 0 || search_printcap_entry(field.c_str()) < 0) {
      close_printcap();
      return -1;
    }
    *from = end;
    if (sender.pc_pos == end) {
      memcpy(name, field.c_str() + 3, len - 3 + 1);
      return 0;
    }
    if (seek_to(end) < 0) {
      close_printcap();
      return -1;
    }
    sender.pc_pos = end;
    sender.pc_bol = 0;
  }
}

int search_printcap_entry(const char* name) {
  sender.device_offset = 0;  // an entry on the first line starts the file
  sender.pc_pos = 0;
  sender.pc_bol = 1;
  sender.pc_block_start = 0;
  sender.pc_block_len = sender.pc_block_next = 0;
  sender.pc_block_seeks = 0;
  std::size_t i = 0;
  for (;;) {
    int c = get_pc_char();
    if (c == EOF) {
      close_printcap();
      return -1;
    }
    if (c == ':' && name[i] == '\0') {
      logprintf("         Printcap position %ld\n", sender.device_offset);
      return 0;
    }
    if (c != ':') {
      if (name[i] != '\0' && c == static_cast<unsigned char>(name[i])) {
        ++i;
        continue;
      }
      do c = get_pc_char();
      while (c != ':' && c != EOF);
    }
    // The field is done; a field that ends its line moves the entry start.
    i = 0;
    int next = next_byte();
    if (next != EOF) unget_byte();
    if (next == '\n') {
      get_pc_char();
      sender.device_offset = sender.pc_pos;
    }
  }
}

int get_string(const char* key, char* dest, std::size_t cap) {
  dest[0] = '\0';
  if (seek_to(sender.device_offset) < 0) {
    logstamped("Couldn't seek to position %ld in printcap entry %s\n", sender.device_offset, key);
    logflush();
    return -1;
  }
  sender.pc_bol = 1;
  sender.pc_pos = sender.device_offset;
  int prev = '\\';  // a line end at the very start does not end the entry
  std::size_t i = 0;
  for (;;) {
    int c = get_pc_char();
    if (c == EOF) return -1;
    if (c == '\n' && prev != '\\') return -1;
    prev = c;
    if (c == ':') {
      i = 0;
      continue;
    }
    if (c == static_cast<unsigned char>(key[i])) {
      if (key[++i] == '\0') break;
      continue;
    }
    if (i == 0 && key[0] == '_') continue;  // "_" keys are found anywhere in a field
    for (;;) {
      c = get_pc_char();
      if (c == EOF) return -1;
      if (c == '\n' && prev != '\\') return -1;
      prev = c;
      if (c == ':') break;
    }
    i = 0;
  }

  // The value is read raw, up to the next ":".
  std::size_t n = 0;
  for (;;) {
    int c = next_byte();
    if (c == EOF) {
      dest[0] = '\0';
      logstamped("Format error in printcap entry %s\n", key);
      return 0;
    }
    if (c == ':') break;
    if (n + 1 >= cap) {
      dest[0] = '\0';
      return -2;
    }
    dest[n++] = static_cast<char>(c);
  }
  dest[n] = '\0';
  return static_cast<int>(n);
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void convert_string(char* text) {
  if (text[0] == '\0') return;
  if (text[0] == '0' && text[1] == 'x') {
    // "0x" without digits gives the byte 0, that is, an empty text.
    unsigned value = 0;
    for (const char* p = text + 2; hex_digit(*p) >= 0; ++p)
      value = (value << 4 | static_cast<unsigned>(hex_digit(*p))) & 0xff;
    text[0] = static_cast<char>(value);
    text[value == 0 ? 0 : 1] = '\0';
    return;
  }
  std::size_t out = 0;
  for (std::size_t in = 0; text[in] != '\0';) {
    char c = text[in];
    if (c == '\\' && text[in + 1] != '\0') {
      char e = text[in + 1];
      if (e >= '0' && e <= '3') {
        unsigned value = 0;
        std::size_t k = in + 1;
        for (int digits = 0; digits < 3 && text[k] >= '0' && text[k] <= '7'; ++digits, ++k)
          value = value * 8 + static_cast<unsigned>(text[k] - '0');
        text[out++] = static_cast<char>(value);
        in = k;
        continue;
      }
      char byte;
      switch (e) {
        case 'E':
          byte = 0x1b;
          break;
        case '\\':
          byte = '\\';
          break;
        case '^':
          byte = '^';
          break;
        case 'b':
          byte = 0x08;
          break;
        case 'f':
          byte = 0x0c;
          break;
        case 'n':
          byte = 0x0a;
          break;
        case 'r':
          byte = 0x0d;
          break;
        case 't':
          byte = 0x09;
          break;
        default:
          byte = '\\';
          break;  // the backslash stays, the character goes
      }
      text[out++] = byte;
      in += 2;
      continue;
    }
    if (c == '^' && ((text[in + 1] >= 'a' && text[in + 1] <= 'z') ||
                     (text[in + 1] >= 'A' && text[in + 1] <= 'Z'))) {
      text[out++] = static_cast<char>(text[in + 1] & 0x1f);
      in += 2;
      continue;
    }
    text[out++] = c;
    ++in;
  }
  text[out] = '\0';
}
