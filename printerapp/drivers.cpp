#include "printerapp/drivers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fixed_text.h"
#include "printerapp/app.h"
#include "printerapp/convert.h"
#include "printerapp/delivery.h"
#include "printerapp/job_order_run.h"
#include "printerapp/job_runs.h"
#include "printerapp/kor_device.h"
#include "printerapp/text_pages.h"
#include "spooler/sender_run.h"

namespace {

enum Language { LANG_POSTSCRIPT, LANG_PCL, LANG_TEXT, LANG_AS_SENT };

// One row per driver: its name, what it says of itself, the printer
// language passed through, the Ghostscript device a PDF becomes (nullptr:
// PDF is not converted), and whether text is laid out as pages of the
// printer language (text_pages.h).
struct DriverRow {
  const char* name;
  const char* description;
  Language language;
  const char* format;
  const char* pdf_device;
  bool text_pages;
};

const DriverRow driver_rows[] = {
    {"kor_ps", "kor print server, PostScript", LANG_POSTSCRIPT, "application/postscript",
     "ps2write", true},
    {"kor_pcl", "kor print server, PCL", LANG_PCL, "application/vnd.hp-pcl", "ljet4d", true},
    {"kor_text", "kor print server, plain text", LANG_TEXT, "text/plain", "txtwrite", false},
    {"kor_raw", "kor print server, as sent", LANG_AS_SENT, "application/octet-stream", nullptr,
     false},
};

const DriverRow* row_of_job(pappl_job_t* job) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  const char* driver = papplPrinterGetDriverName(printer);
  for (const DriverRow& row : driver_rows)
    if (driver != nullptr && strcmp(row.name, driver) == 0) return &row;
  return nullptr;
}

// Ends a job's output: the sender gets it, and the framework learns how it
// went (false: aborted or canceled).
bool finish(pappl_job_t* job, pappl_device_t* device) {
  int result = deliver_job(job, device);
  return result == DELIVERED;
}

// ---- one run per job (see job_runs.h) ----

const char* job_uuid(pappl_job_t* job) {
  ipp_attribute_t* attr = papplJobGetAttribute(job, "job-uuid");
  const char* uuid = attr != nullptr ? ippGetString(attr, 0, nullptr) : nullptr;
  return uuid != nullptr ? uuid : "";
}

// Comes first in every callback that begins a job's output. The job's
// first run goes on (true). Any other run ends its own thread here, so
// that the framework ends the job once, by the first run: at once while
// the first run is in the driver, or once the first run has ended the job
// (which leaves the processing state within moments after the first run
// left the driver). A run that the framework started only after the first
// had ended the job (the job stays processing) cannot be ended so: it
// returns false with result the first run's, which the framework then ends
// the job with, again; nothing is printed twice.
bool run_once_per_job(pappl_job_t* job, bool& result) {
  const char* uuid = job_uuid(job);
  JobRunKind kind = begin_job_run(uuid);
  if (kind == RUN_FIRST) {
    // The printer's other waiting jobs in the order they were sent, for
    // the next the framework picks.
    keep_job_order(papplJobGetPrinter(job));
    return true;
  }
  papplLogJob(job, PAPPL_LOGLEVEL_WARN, "Job started a second time; the second run ends");
  if (kind == RUN_AGAIN_DONE) {
    for (int i = 0; i < 200 && papplJobGetState(job) == IPP_JSTATE_PROCESSING; ++i)
      poll(nullptr, 0, 10);
    if (papplJobGetState(job) == IPP_JSTATE_PROCESSING) {
      result = job_run_result(uuid);
      return false;
    }
  }
  pthread_exit(nullptr);
}

// The first run of job leaves the driver with result. The jobs that came
// while it ran are put in order before the framework picks the next.
void end_first_run(pappl_job_t* job, bool result) {
  end_job_run(job_uuid(job), result);
  keep_job_order(papplJobGetPrinter(job));
}

// A run of a job in a callback that prints all of it: the first run is
// in the table of runs until it leaves the driver with result; any other
// is not first and leaves with result as run_once_per_job gave it.
struct FirstRun {
  explicit FirstRun(pappl_job_t* job_) : job(job_), first(run_once_per_job(job_, result)) {}
  ~FirstRun() {
    if (first) end_first_run(job, result);
  }
  FirstRun(const FirstRun&) = delete;
  FirstRun& operator=(const FirstRun&) = delete;
  bool ends(bool r) { return result = r; }
  pappl_job_t* const job;
  bool result = false;
  const bool first;
};

// ---- the printer's own language, passed through ----

bool print_file(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  FirstRun run(job);
  if (!run.first) return run.result;
  const DriverRow* row = row_of_job(job);
  int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || row == nullptr) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot read the job's file: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  FixedText<256> setup;
  bool postscript = row->language == LANG_POSTSCRIPT &&
                    strcmp(papplJobGetFormat(job), "application/postscript") == 0;
  if (postscript) postscript_setup(options, setup);
  const char* separator = row->language == LANG_TEXT ? "\f" : nullptr;
  bool ok =
      send_copies(device, fd, options->copies, postscript ? setup.c_str() : nullptr, separator);
  close(fd);
  if (!ok) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot hand the job's data on: %s", strerror(errno));
    return false;
  }
  papplJobSetImpressionsCompleted(job, 1);
  return run.ends(finish(job, device));
}

// A conversion's output, in a file without a name in the spool directory;
// -1 when it cannot be made (logged for the job).
int conversion_file(pappl_job_t* job) {
  int fd = open(app.spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0)
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot make the conversion's file in %s: %s",
                app.spool_dir.c_str(), strerror(errno));
  return fd;
}

// ---- PDF, converted with Ghostscript ----

bool convert_pdf(pappl_job_t* job, pappl_device_t* device, void* data) {
  FirstRun run(job);
  if (!run.first) return run.result;
  const auto* row = static_cast<const DriverRow*>(data);
  int out = conversion_file(job);
  if (out < 0) return false;
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 0, false);
  if (options == nullptr) {
    close(out);
    return false;
  }
  FixedText<48> device_arg, width, height, duplex, tumble, input;
  device_arg.format("-sDEVICE=%s", row->pdf_device);
  width.format("-dDEVICEWIDTHPOINTS=%d", options->media.size_width * 72 / 2540);
  height.format("-dDEVICEHEIGHTPOINTS=%d", options->media.size_length * 72 / 2540);
  bool two_sided = options->sides != PAPPL_SIDES_ONE_SIDED;
  duplex.format("-dDuplex=%s", two_sided ? "true" : "false");
  tumble.format("-dTumble=%s",
                options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE ? "true" : "false");
  const char* args[16];
  int n = 0;
  args[n++] = device_arg.c_str();
  if (row->language != LANG_TEXT) {
    args[n++] = width.c_str();
    args[n++] = height.c_str();
    args[n++] = "-dFIXEDMEDIA";
    args[n++] = "-dPDFFitPage";
  }
  if (row->language == LANG_PCL) {
    args[n++] = "-r300";
    args[n++] = duplex.c_str();
    args[n++] = tumble.c_str();
  }
  args[n++] = "-sOutputFile=%stdout";
  args[n++] = "-f";
  args[n++] = papplJobGetFilename(job);
  args[n] = nullptr;
  int copies = options->copies;
  FixedText<256> setup;
  if (row->language == LANG_POSTSCRIPT) postscript_setup(options, setup);
  papplJobDeletePrintOptions(options);

  papplJobSetMessage(job, "Converting the PDF document");
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Converting the PDF with %s", row->pdf_device);
  int converted = run_ghostscript(job, args, out);
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Conversion ended (%d)", converted);
  bool ok = false;
  if (converted == 0) {
    const char* separator = row->language == LANG_TEXT ? "\f" : nullptr;
    ok = send_copies(device, out, copies,
                     row->language == LANG_POSTSCRIPT ? setup.c_str() : nullptr, separator);
    if (!ok) papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot hand the converted job on");
  } else if (converted == -1) {
    papplJobSetMessage(job, "The PDF document could not be converted");
    papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  }
  close(out);
  if (!ok) return false;
  papplJobSetImpressionsCompleted(job, 1);
  return run.ends(finish(job, device));
}

// ---- "as sent": whatever the client sent, unchanged ----

bool pass_as_sent(pappl_job_t* job, pappl_device_t* device, void*) {
  FirstRun run(job);
  if (!run.first) return run.result;
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 0, false);
  int copies = options != nullptr ? options->copies : 1;
  if (options != nullptr) papplJobDeletePrintOptions(options);
  int fd = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot read the job's file: %s", strerror(errno));
    return false;
  }
  bool ok = send_copies(device, fd, copies, nullptr, nullptr);
  close(fd);
  if (!ok) return false;
  papplJobSetImpressionsCompleted(job, 1);
  return run.ends(finish(job, device));
}

// The formats the framework types a document as; a printer that takes data
// as sent passes each on unchanged.
const char* const typed_formats[] = {"application/pdf",
                                     "application/postscript",
                                     "application/vnd.hp-pcl",
                                     "text/plain",
                                     "image/jpeg",
                                     "image/png",
                                     "image/pwg-raster",
                                     "image/urf"};

// ---- raster pages, as PostScript images or PCL raster ----

// The raster line in the printer's language, written in pieces of this size.
thread_local unsigned char out_line[65536];

// A page's image data as every level 2 interpreter reads it: run-length
// coded (RunLengthDecode), then ASCII85 (ASCII85Decode), in lines of 75
// characters. A page is written by one job thread, so its coding state is
// that thread's own.
struct ImageData {
  unsigned char group[4];  // bytes of the ASCII85 group begun
  unsigned in_group = 0;
  unsigned column = 0;  // characters on the output line
  std::size_t out = 0;  // characters waiting in out_line
  bool failed = false;  // a device write failed
};
thread_local ImageData image_data;

void data_flush(pappl_device_t* device) {
  ImageData& d = image_data;
  if (d.out > 0 && papplDeviceWrite(device, out_line, d.out) < 0) d.failed = true;
  d.out = 0;
}

void data_char(pappl_device_t* device, char c) {
  ImageData& d = image_data;
  if (d.out + 3 > sizeof out_line) data_flush(device);
  // No line of the data starts with "%", where a reader of the page
  // structure would look for its comments.
  if (d.column == 0 && c == '%') out_line[d.out++] = ' ';
  out_line[d.out++] = static_cast<unsigned char>(c);
  if (++d.column == 75) {
    out_line[d.out++] = '\n';
    d.column = 0;
  }
}

// Writes the group's first count + 1 characters (all five for a full group).
void data_group(pappl_device_t* device, unsigned count) {
  ImageData& d = image_data;
  unsigned long v = 0;
  for (unsigned i = 0; i < 4; ++i) v = v << 8 | (i < count ? d.group[i] : 0u);
  if (count == 4 && v == 0) {
    data_char(device, 'z');
  } else {
    char digits[5];
    for (int i = 4; i >= 0; --i) {
      digits[i] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    for (unsigned i = 0; i <= count; ++i) data_char(device, digits[i]);
  }
  d.in_group = 0;
}

void data_byte(pappl_device_t* device, unsigned char b) {
  ImageData& d = image_data;
  d.group[d.in_group++] = b;
  if (d.in_group == 4) data_group(device, 4);
}

// Run-length coding: a run of 2 to 128 equal bytes as 257 - length and
// the byte, other bytes as length - 1 and up to 128 of them.
void data_bytes(pappl_device_t* device, const unsigned char* bytes, std::size_t n) {
  std::size_t at = 0;
  while (at < n) {
    std::size_t run = 1;
    while (at + run < n && run < 128 && bytes[at + run] == bytes[at]) ++run;
    if (run >= 2) {
      data_byte(device, static_cast<unsigned char>(257 - run));
      data_byte(device, bytes[at]);
      at += run;
      continue;
    }
    std::size_t lit = 1;
    while (at + lit < n && lit < 128 &&
           !(at + lit + 1 < n && bytes[at + lit] == bytes[at + lit + 1]))
      ++lit;
    data_byte(device, static_cast<unsigned char>(lit - 1));
    for (std::size_t i = 0; i < lit; ++i) data_byte(device, bytes[at + i]);
    at += lit;
  }
}

// A raster job's run is in the table of runs from its start to its end. A
// second run that cannot end its thread prints nothing: the framework
// aborts it.
bool ps_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  bool again = false;
  if (!run_once_per_job(job, again)) return false;
  FixedText<256> setup;
  postscript_setup(options, setup);
  const char* title = papplJobGetName(job);
  FixedText<160> safe_title;
  safe_title.assign(title != nullptr ? title : "");
  for (char* p = safe_title.data(); *p != '\0'; ++p)
    if (*p == '\r' || *p == '\n') *p = ' ';
  papplDevicePrintf(device,
                    "%%!PS-Adobe-3.0\n%%%%Creator: %s\n%%%%Title: %s\n%%%%Pages: (atend)\n"
                    "%%%%LanguageLevel: 2\n%%%%EndComments\n%s",
                    app_name, safe_title.c_str(), setup.c_str());
  return true;
}

// The image reads its data through the two decoding filters; both are read
// to their end in the same procedure, before the interpreter reads on, so
// what follows the data is read as the page's code again.
bool ps_start_page(pappl_job_t*, pappl_pr_options_t* options, pappl_device_t* device,
                   unsigned page) {
  const cups_page_header2_t& h = options->header;
  double w = h.cupsWidth * 72.0 / h.HWResolution[0];
  double ht = h.cupsHeight * 72.0 / h.HWResolution[1];
  bool rgb = h.cupsBitsPerPixel == 24;
  bool bilevel = h.cupsBitsPerPixel == 1;
  image_data = ImageData{};
  papplDevicePrintf(device,
                    "%%%%Page: %u %u\ngsave\n%s setcolorspace\n%.3f %.3f scale\n"
                    "{ currentfile /ASCII85Decode filter dup /RunLengthDecode filter dup\n"
                    "  << /ImageType 1 /Width %u /Height %u /BitsPerComponent %u\n"
                    "     /Decode %s /ImageMatrix [%u 0 0 -%u 0 %u] >>\n"
                    "  dup /DataSource 4 -1 roll put image flushfile flushfile } exec\n",
                    page, page, rgb ? "/DeviceRGB" : "/DeviceGray", w, ht, h.cupsWidth,
                    h.cupsHeight, bilevel ? 1u : 8u,
                    rgb ? "[0 1 0 1 0 1]" : (bilevel ? "[1 0]" : "[0 1]"), h.cupsWidth,
                    h.cupsHeight, h.cupsHeight);
  return true;
}

bool ps_write_line(pappl_job_t*, pappl_pr_options_t* options, pappl_device_t* device, unsigned,
                   const unsigned char* line) {
  data_bytes(device, line, options->header.cupsBytesPerLine);
  return !image_data.failed;
}

bool ps_end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device, unsigned) {
  data_byte(device, 128);  // the run-length data's end
  if (image_data.in_group > 0) data_group(device, image_data.in_group);
  data_char(device, '~');
  data_char(device, '>');
  data_flush(device);
  papplDevicePuts(device, "\ngrestore\nshowpage\n");
  papplJobSetImpressionsCompleted(job, 1);
  return !image_data.failed;
}

bool ps_end_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  papplDevicePuts(device, "%%Trailer\n%%EOF\n");
  bool ok = finish(job, device);
  end_first_run(job, ok);
  return ok;
}

// PCL's page size codes for the media the drivers offer.
int pcl_page_size(const char* name) {
  static const struct {
    const char* name;
    int code;
  } sizes[] = {{"na_letter_8.5x11in", 2},
               {"na_legal_8.5x14in", 3},
               {"iso_a4_210x297mm", 26},
               {"iso_a5_148x210mm", 25}};
  for (const auto& s : sizes)
    if (strcmp(s.name, name) == 0) return s.code;
  return 2;
}

// PCL's code for the job's sides: 0 one-sided, 1 long edge, 2 short edge.
int pcl_sides(const pappl_pr_options_t* options) {
  return options->sides == PAPPL_SIDES_TWO_SIDED_LONG_EDGE    ? 1
         : options->sides == PAPPL_SIDES_TWO_SIDED_SHORT_EDGE ? 2
                                                              : 0;
}

bool pcl_start_job(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  bool again = false;
  if (!run_once_per_job(job, again)) return false;
  papplDevicePrintf(device, "\033E\033&l%dA\033&l0O\033&l%dS\033&l0E",
                    pcl_page_size(options->media.size_name), pcl_sides(options));
  return true;
}

bool pcl_start_page(pappl_job_t*, pappl_pr_options_t* options, pappl_device_t* device, unsigned) {
  const cups_page_header2_t& h = options->header;
  papplDevicePrintf(device, "\033*t%uR\033*r%uS\033*r%uT\033*p0x0Y\033*b0M\033*r1A",
                    h.HWResolution[0], h.cupsWidth, h.cupsHeight);
  return true;
}

// A raster line as PCL's one bit per dot, 1 for black: 1-bit lines as they
// are, 8-bit gray (and RGB by its luminance) through the job's dither.
bool pcl_write_line(pappl_job_t*, pappl_pr_options_t* options, pappl_device_t* device, unsigned y,
                    const unsigned char* line) {
  const cups_page_header2_t& h = options->header;
  std::size_t out_bytes = (h.cupsWidth + 7) / 8;
  if (out_bytes > sizeof out_line) return false;
  if (h.cupsBitsPerPixel == 1) {
    memcpy(out_line, line, out_bytes);
  } else {
    memset(out_line, 0, out_bytes);
    const unsigned char* dither = options->dither[y & 15];
    unsigned step = h.cupsBitsPerPixel / 8;
    for (unsigned x = 0; x < h.cupsWidth; ++x) {
      const unsigned char* px = line + x * step;
      unsigned gray = step == 3 ? (px[0] * 30u + px[1] * 59u + px[2] * 11u) / 100u : px[0];
      if (gray <= dither[x & 15]) out_line[x / 8] |= static_cast<unsigned char>(0x80 >> (x & 7));
    }
  }
  std::size_t used = out_bytes;
  while (used > 0 && out_line[used - 1] == 0) --used;
  papplDevicePrintf(device, "\033*b%zuW", used);
  return used == 0 || papplDeviceWrite(device, out_line, used) >= 0;
}

bool pcl_end_page(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device, unsigned) {
  papplDevicePuts(device, "\033*rB\f");
  papplJobSetImpressionsCompleted(job, 1);
  return true;
}

bool pcl_end_job(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t* device) {
  papplDevicePuts(device, "\033E");
  bool ok = finish(job, device);
  end_first_run(job, ok);
  return ok;
}

// ---- text, laid out as pages of PostScript or PCL ----

bool convert_text(pappl_job_t* job, pappl_device_t* device, void* data) {
  FirstRun run(job);
  if (!run.first) return run.result;
  const auto* row = static_cast<const DriverRow*>(data);
  int in = open(papplJobGetFilename(job), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot read the job's file: %s", strerror(errno));
    return false;
  }
  int out = conversion_file(job);
  pappl_pr_options_t* options = out >= 0 ? papplJobCreatePrintOptions(job, 0, false) : nullptr;
  if (options == nullptr) {
    close(in);
    if (out >= 0) close(out);
    return false;
  }
  bool postscript = row->language == LANG_POSTSCRIPT;
  TextPages pages;
  pages.language = postscript ? TEXT_POSTSCRIPT : TEXT_PCL;
  if (options->media.size_width > 0 && options->media.size_length > 0) {
    pages.width = options->media.size_width;
    pages.length = options->media.size_length;
  }
  pages.pcl_page_size = pcl_page_size(options->media.size_name);
  pages.pcl_duplex = pcl_sides(options);
  pages.title = papplJobGetName(job);
  int copies = options->copies;
  FixedText<256> setup;
  if (postscript) postscript_setup(options, setup);
  papplJobDeletePrintOptions(options);

  int count = write_text_pages(in, out, pages);
  close(in);
  bool ok =
      count >= 0 && send_copies(device, out, copies, postscript ? setup.c_str() : nullptr, nullptr);
  close(out);
  if (!ok) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Cannot lay out the text or hand it on: %s",
                strerror(errno));
    return false;
  }
  papplJobSetImpressionsCompleted(job, count * (copies > 1 ? copies : 1));
  return run.ends(finish(job, device));
}

// The framework asks every driver for raster callbacks and lists the
// raster formats, JPEG and PNG on every printer; one that takes text or
// data as sent ends such jobs as unprintable.
bool refuse_raster(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
  bool again = false;
  if (!run_once_per_job(job, again)) return false;
  papplJobSetMessage(job, "This printer takes no raster data");
  papplJobSetReasons(job,
                     PAPPL_JREASON_ABORTED_BY_SYSTEM | PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                     PAPPL_JREASON_NONE);
  end_first_run(job, false);
  return false;
}
// Never reached: no refused raster job starts.
bool refuse_raster_end(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*) { return false; }
bool refuse_page(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned) { return false; }
bool refuse_line(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned,
                 const unsigned char*) {
  return false;
}

bool printer_status(pappl_printer_t*) { return true; }

// A print server has no panel of ours to light: Identify-Printer is
// answered and written to the log.
void identify(pappl_printer_t* printer, pappl_identify_actions_t, const char* message) {
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "Identify-Printer: %s",
                  message != nullptr ? message : "(no message)");
}

const char* const media_sizes[] = {"na_letter_8.5x11in", "na_legal_8.5x14in", "iso_a4_210x297mm",
                                   "iso_a5_148x210mm"};

void fill_media(pappl_pr_driver_data_t* data) {
  data->num_media = 4;
  for (int i = 0; i < 4; ++i) data->media[i] = media_sizes[i];
  data->num_source = 1;
  data->source[0] = "main";
  data->left_right = 423;  // a sixth of an inch, what laser printers keep clear
  data->bottom_top = 423;
  pappl_media_col_t& m = data->media_default;
  strncpy(m.size_name, "na_letter_8.5x11in", sizeof m.size_name - 1);
  m.size_width = 21590;
  m.size_length = 27940;
  m.left_margin = m.right_margin = data->left_right;
  m.bottom_margin = m.top_margin = data->bottom_top;
  strncpy(m.source, "main", sizeof m.source - 1);
  strncpy(m.type, "stationery", sizeof m.type - 1);
  data->media_ready[0] = m;
  data->num_type = 1;
  data->type[0] = "stationery";
}

}  // namespace

pappl_pr_driver_t kor_drivers[] = {
    {driver_rows[0].name, driver_rows[0].description, nullptr, nullptr},
    {driver_rows[1].name, driver_rows[1].description, nullptr, nullptr},
    {driver_rows[2].name, driver_rows[2].description, nullptr, nullptr},
    {driver_rows[3].name, driver_rows[3].description, nullptr, nullptr},
};
const int kor_driver_count = 4;

bool kor_driver_callback(pappl_system_t*, const char* driver_name, const char* device_uri,
                         const char*, pappl_pr_driver_data_t* data, ipp_t** attrs, void*) {
  const DriverRow* row = nullptr;
  for (const DriverRow& r : driver_rows)
    if (strcmp(r.name, driver_name) == 0) row = &r;
  if (row == nullptr) return false;
  // A printer is made only on a device it can print to: a kor:// URI with a
  // plain printer name and a known sender build.
  FixedText<256> printer;
  FixedText<32> build;
  FixedText<256> program;
  RetrySchedule schedule;
  if (device_uri != nullptr && strncmp(device_uri, "kor://", 6) == 0 &&
      (parse_kor_uri(device_uri, printer, build, schedule) < 0 ||
       sender_program(build.c_str(), program) < 0))
    return false;

  snprintf(data->make_and_model, sizeof data->make_and_model, "%s", row->description);
  data->format = row->format;
  data->printfile_cb = print_file;
  data->status_cb = printer_status;
  data->kind = PAPPL_KIND_DOCUMENT;
  data->ppm = 20;
  data->orient_default = IPP_ORIENT_PORTRAIT;
  data->identify_cb = identify;
  data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
  data->quality_default = IPP_QUALITY_NORMAL;
  data->sides_supported = PAPPL_SIDES_ONE_SIDED;
  data->sides_default = PAPPL_SIDES_ONE_SIDED;
  data->color_supported = PAPPL_COLOR_MODE_MONOCHROME;
  data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
  fill_media(data);
  // What the framework reports for a printer without raster input; the
  // languages passed through set their own resolution.
  data->num_resolution = 1;
  data->x_resolution[0] = data->y_resolution[0] = 300;
  data->x_default = data->y_default = 300;
  data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1;
  data->rstartjob_cb = refuse_raster;
  data->rstartpage_cb = refuse_page;
  data->rwriteline_cb = refuse_line;
  data->rendpage_cb = refuse_page;
  data->rendjob_cb = refuse_raster_end;

  // What IPP Everywhere asks of every printer and the framework leaves to
  // the driver: no preferred attributes in Validate-Job answers, and the
  // rendering intent left to the printer language.
  if (*attrs == nullptr) *attrs = ippNew();
  ippAddBoolean(*attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
  ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr,
               "auto");
  ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported",
               nullptr, "auto");

  if (row->language == LANG_POSTSCRIPT || row->language == LANG_PCL) {
    data->sides_supported =
        PAPPL_SIDES_ONE_SIDED | PAPPL_SIDES_TWO_SIDED_LONG_EDGE | PAPPL_SIDES_TWO_SIDED_SHORT_EDGE;
    data->duplex = PAPPL_DUPLEX_NORMAL;
    data->num_resolution = 2;
    if (row->language == LANG_POSTSCRIPT) {
      data->x_resolution[0] = data->y_resolution[0] = 150;
      data->x_resolution[1] = data->y_resolution[1] = 300;
      data->x_default = data->y_default = 300;
      data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8 |
                           PAPPL_PWG_RASTER_TYPE_SRGB_8;
      data->color_supported =
          PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_COLOR | PAPPL_COLOR_MODE_MONOCHROME;
      data->color_default = PAPPL_COLOR_MODE_AUTO;
      data->rstartjob_cb = ps_start_job;
      data->rstartpage_cb = ps_start_page;
      data->rwriteline_cb = ps_write_line;
      data->rendpage_cb = ps_end_page;
      data->rendjob_cb = ps_end_job;
    } else {
      data->x_resolution[0] = data->y_resolution[0] = 300;
      data->x_resolution[1] = data->y_resolution[1] = 600;
      data->x_default = data->y_default = 300;
      data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
      data->rstartjob_cb = pcl_start_job;
      data->rstartpage_cb = pcl_start_page;
      data->rwriteline_cb = pcl_write_line;
      data->rendpage_cb = pcl_end_page;
      data->rendjob_cb = pcl_end_job;
    }
    // Ordered dither for the 8-bit lines PCL prints as dots.
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        static const unsigned char bayer4[4][4] = {
            {0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
        unsigned char v = static_cast<unsigned char>(bayer4[y & 3][x & 3] * 16 + 8);
        data->gdither[y][x] = v;
        data->pdither[y][x] = v;
      }
  }
  return true;
}

const char* kor_autoadd(const char*, const char* device_uri, const char*, void*) {
  if (device_uri == nullptr || strncmp(device_uri, "kor://", 6) != 0) return nullptr;
  return driver_rows[0].name;
}

void add_kor_filters(pappl_system_t* system) {
  for (const DriverRow& row : driver_rows) {
    if (row.pdf_device != nullptr)
      papplSystemAddMIMEFilter(system, "application/pdf", row.format, convert_pdf,
                               const_cast<DriverRow*>(&row));
    if (row.text_pages)
      papplSystemAddMIMEFilter(system, "text/plain", row.format, convert_text,
                               const_cast<DriverRow*>(&row));
  }
  for (const char* format : typed_formats)
    papplSystemAddMIMEFilter(system, format, "application/octet-stream", pass_as_sent, nullptr);
}

const char* kor_mime_type(const unsigned char* header, size_t size, void*) {
  if (size >= 2 && header[0] == 0x1b && (header[1] == 'E' || header[1] == '%' || header[1] == '&'))
    return "application/vnd.hp-pcl";
  if (size >= 2 && header[0] == '%' && header[1] == '!') return "application/postscript";
  if (size >= 4 && memcmp(header, "%PDF", 4) == 0) return "application/pdf";
  if (size == 0) return nullptr;
  // Text: printable bytes, blanks and line ends (UTF-8 included), no NUL
  // and no other control character.
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = header[i];
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) return nullptr;
    if (c == 0x7f) return nullptr;
  }
  return "text/plain";
}
