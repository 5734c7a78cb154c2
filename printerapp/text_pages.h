// Plain text laid out as pages of a printer language, for the printers
// that take PostScript or PCL: the framework renders no text itself.
//
// A page holds Courier at 10 characters and 6 lines an inch, inside a
// quarter inch at the sides and half an inch at the top and bottom (80
// columns and 60 lines on Letter, as a LaserJet prints text). A line too
// long for the page goes on in the next line; tabs stop every 8 columns;
// a form feed ends the page. Lines end at LF, CR LF or CR. Text is UTF-8,
// or Latin-1 where a byte is no UTF-8: letters of Latin-1 print as
// themselves, other characters as "?", control characters not at all, so
// no byte of the text becomes a command of the printer language.
#pragma once

enum TextLanguage { TEXT_POSTSCRIPT, TEXT_PCL };

struct TextPages {
  TextLanguage language = TEXT_POSTSCRIPT;
  int width = 21590;  // the page, in hundredths of a millimetre
  int length = 27940;
  int pcl_page_size = 2;   // PCL's code for the page size (2: Letter)
  int pcl_duplex = 0;      // PCL's sides: 0 one-sided, 1 long edge, 2 short edge
  const char* title = "";  // the document's title, for PostScript's comments
};

// The columns and lines a page of text holds, for the page's width and
// length in hundredths of a millimetre (at least 1 each).
int text_columns(int width);
int text_lines(int length);

// Reads the text in in_fd from where it stands to its end and writes it to
// out_fd as pages in pages.language. The number of pages written (0 for
// no text); -1: a read or a write failed (errno tells which).
int write_text_pages(int in_fd, int out_fd, const TextPages& pages);
