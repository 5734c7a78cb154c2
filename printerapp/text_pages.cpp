#include "printerapp/text_pages.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "common/fixed_text.h"
#include "common/io.h"

namespace {

constexpr int max_columns = 255;

// Where one conversion stands. The decoder's part of a character and a CR
// that may start a CR LF live here, so a read may end anywhere.
struct Layout {
  const TextPages* pages = nullptr;
  int fd = -1;
  char out[16384];
  std::size_t out_used = 0;
  bool failed = false;
  int columns = 80;
  int lines = 60;
  unsigned char line[max_columns];  // the line being filled, in Latin-1
  int column = 0;
  int row = 0;  // lines written on the open page
  bool page_open = false;
  bool page_filled = false;  // the last page ended full, nothing after it yet
  int page_count = 0;
  unsigned char held[4];  // a UTF-8 sequence begun
  int held_count = 0;
  int need = 0;  // its bytes still to come
  unsigned long code = 0;
  bool after_cr = false;
};

void flush(Layout& l) {
  if (l.out_used > 0 && !l.failed && write_all(l.fd, l.out, l.out_used) < 0) l.failed = true;
  l.out_used = 0;
}

void put(Layout& l, const char* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (l.out_used == sizeof l.out) flush(l);
    l.out[l.out_used++] = bytes[i];
  }
}

void put(Layout& l, const char* text) {
  std::size_t n = 0;
  while (text[n] != '\0') ++n;
  put(l, text, n);
}

__attribute__((format(printf, 2, 3))) void put_format(Layout& l, const char* fmt, ...) {
  FixedText<256> text;
  va_list ap;
  va_start(ap, fmt);
  bool ok = text.vformat(fmt, ap);
  va_end(ap);
  if (ok) put(l, text.c_str());
}

double points(int hundredths_mm) { return hundredths_mm * 72.0 / 2540.0; }

void begin_document(Layout& l) {
  const TextPages& p = *l.pages;
  if (p.language == TEXT_PCL) {
    // Reset; page size, portrait, sides; no perforation skip and no wrap
    // (the lines are laid out here); 6 lines an inch from half an inch
    // down; Latin-1; Courier 12 point at 10 characters an inch.
    put_format(l,
               "\033E\033&l%dA\033&l0O\033&l%dS\033&l0L\033&l6D\033&l3E\033&l%dF\033&a0L"
               "\033&s1C\033(0N\033(s0p10h12v0s0b3T",
               p.pcl_page_size, p.pcl_duplex, l.lines);
    return;
  }
  // The title on one comment line, cut back to the start of a UTF-8
  // character when it is longer than the line holds.
  FixedText<160> title;
  const char* t = p.title != nullptr ? p.title : "";
  std::size_t n = text_fitting(t, title.capacity - 1);
  for (std::size_t i = 0; i < n; ++i)
    title.buf[i] = static_cast<unsigned char>(t[i]) < 0x20 ? ' ' : t[i];
  title.buf[n] = '\0';
  put(l, "%!PS-Adobe-3.0\n%%Creator: kor-printer-app\n%%Title: ");
  put(l, title.c_str());
  put(l,
      "\n%%Pages: (atend)\n%%DocumentNeededResources: font Courier\n%%LanguageLevel: 2\n"
      "%%EndComments\n");
  // Courier with the Latin-1 letters; L shows a line at the left margin.
  put(l,
      "%%BeginProlog\n"
      "/KorText /Courier findfont dup length dict begin\n"
      "  { 1 index /FID ne { def } { pop pop } ifelse } forall\n"
      "  /Encoding ISOLatin1Encoding def currentdict end definefont pop\n"
      "/L { 18 exch moveto show } bind def\n"
      "%%EndProlog\n");
}

void end_document(Layout& l) {
  if (l.pages->language == TEXT_PCL)
    put(l, "\033E");
  else
    put_format(l, "%%%%Trailer\n%%%%Pages: %d\n%%%%EOF\n", l.page_count);
}

void begin_page(Layout& l) {
  l.page_open = true;
  l.row = 0;
  ++l.page_count;
  if (l.pages->language == TEXT_POSTSCRIPT)
    put_format(l, "%%%%Page: %d %d\nsave /KorText findfont 12 scalefont setfont\n", l.page_count,
               l.page_count);
}

void end_page(Layout& l) {
  l.page_open = false;
  put(l, l.pages->language == TEXT_PCL ? "\f" : "restore showpage\n");
}

void write_line(Layout& l) {
  if (l.pages->language == TEXT_PCL) {
    put(l, reinterpret_cast<const char*>(l.line), static_cast<std::size_t>(l.column));
    put(l, "\r\n");
    return;
  }
  if (l.column == 0) return;
  put(l, "(");
  for (int i = 0; i < l.column; ++i) {
    unsigned char c = l.line[i];
    if (c == '(' || c == ')' || c == '\\') {
      char escaped[2] = {'\\', static_cast<char>(c)};
      put(l, escaped, 2);
    } else if (c >= 0x80) {
      put_format(l, "\\%03o", c);
    } else {
      put(l, reinterpret_cast<const char*>(&c), 1);
    }
  }
  // The first baseline three quarters of a line below the top margin.
  put_format(l, ") %.1f L\n", points(l.pages->length) - 36.0 - 9.0 - 12.0 * l.row);
}

void end_line(Layout& l) {
  if (!l.page_open) begin_page(l);
  write_line(l);
  l.column = 0;
  if (++l.row == l.lines) {
    end_page(l);
    l.page_filled = true;
  }
}

void form_feed(Layout& l) {
  if (l.column > 0) end_line(l);
  if (l.page_open) {
    end_page(l);
  } else if (!l.page_filled) {
    begin_page(l);
    end_page(l);
  }
  l.page_filled = false;
}

void put_char(Layout& l, unsigned char c) {
  if (l.column == l.columns) end_line(l);
  l.line[l.column++] = c;
  l.page_filled = false;
}

// A character of Unicode: Latin-1 letters as they are, the rest as "?".
void put_code(Layout& l, unsigned long code) {
  put_char(l, code >= 0xa0 && code <= 0xff ? static_cast<unsigned char>(code) : '?');
}

// Bytes that began no whole UTF-8 character: read as Latin-1.
void put_held(Layout& l) {
  for (int i = 0; i < l.held_count; ++i) put_code(l, l.held[i]);
  l.held_count = 0;
  l.need = 0;
}

void put_ascii(Layout& l, unsigned char b) {
  bool after_cr = l.after_cr;
  l.after_cr = false;
  switch (b) {
    case '\r':
      end_line(l);
      l.after_cr = true;
      return;
    case '\n':
      if (!after_cr) end_line(l);
      return;
    case '\f':
      form_feed(l);
      return;
    case '\t':
      do put_char(l, ' ');
      while (l.column % 8 != 0 && l.column < l.columns);
      return;
    default:
      if (b >= 0x20 && b != 0x7f) put_char(l, b);
  }
}

void take_byte(Layout& l, unsigned char b) {
  if (l.need > 0) {
    if ((b & 0xc0) == 0x80) {
      l.held[l.held_count++] = b;
      l.code = l.code << 6 | (b & 0x3fu);
      if (--l.need == 0) {
        // An overlong form, a surrogate or a code past Unicode is no
        // UTF-8: its bytes are Latin-1.
        unsigned long c = l.code;
        bool whole = l.held_count == 2 ||
                     (l.held_count == 3 && c >= 0x800 && (c < 0xd800 || c > 0xdfff)) ||
                     (l.held_count == 4 && c >= 0x10000 && c <= 0x10ffff);
        if (!whole) {
          put_held(l);
          return;
        }
        l.held_count = 0;
        put_code(l, c);
      }
      return;
    }
    put_held(l);
  }
  int need = 0;
  if (b >= 0xc2 && b <= 0xdf) need = 1;
  if (b >= 0xe0 && b <= 0xef) need = 2;
  if (b >= 0xf0 && b <= 0xf4) need = 3;
  if (need > 0) {
    l.after_cr = false;
    l.need = need;
    l.held[0] = b;
    l.held_count = 1;
    l.code = b & (0x3fu >> need);
  } else if (b >= 0x80) {
    l.after_cr = false;
    put_code(l, b);
  } else {
    put_ascii(l, b);
  }
}

}  // namespace

int text_columns(int width) {
  int n = width * 10 / 2540 - 5;
  return n < 1 ? 1 : n > max_columns ? max_columns : n;
}

int text_lines(int length) {
  int n = length * 6 / 2540 - 6;
  return n < 1 ? 1 : n;
}

int write_text_pages(int in_fd, int out_fd, const TextPages& pages) {
  static thread_local Layout l;
  l = Layout{};
  l.pages = &pages;
  l.fd = out_fd;
  l.columns = text_columns(pages.width);
  l.lines = text_lines(pages.length);
  begin_document(l);
  static thread_local unsigned char in[16384];
  for (;;) {
    ssize_t n = read(in_fd, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    for (ssize_t i = 0; i < n && !l.failed; ++i) take_byte(l, in[i]);
    if (l.failed) return -1;
  }
  put_held(l);
  if (l.column > 0) end_line(l);
  if (l.page_open) end_page(l);
  end_document(l);
  flush(l);
  return l.failed ? -1 : l.page_count;
}
