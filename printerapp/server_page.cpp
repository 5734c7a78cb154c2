#include "printerapp/server_page.h"

#include <pthread.h>

#include <cstring>

#include "common/fixed_text.h"

namespace {

// What the print server said last, for each printer that has sent a job,
// by the framework's printer id (never reused). When the table is full the
// line noted longest ago gives way: a deleted printer's, most likely.
struct ServerWord {
  int printer_id = 0;  // 0: free
  unsigned long noted = 0;
  int job_id = 0;
  FixedText<256> job_name;
  FixedText<512> word;
};
constexpr int max_words = 64;
ServerWord words[max_words];
unsigned long notes = 0;
pthread_mutex_t words_lock = PTHREAD_MUTEX_INITIALIZER;

template <std::size_t N>
void keep(FixedText<N>& into, const char* text) {
  into.assign(text, text_fitting(text, N - 1));
}

bool server_page(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  int id = papplPrinterGetID(printer);
  ServerWord line;
  pthread_mutex_lock(&words_lock);
  for (const ServerWord& w : words)
    if (w.printer_id == id) line = w;
  pthread_mutex_unlock(&words_lock);
  // Shown again every 5 s while the printer prints, as the framework's
  // status page is.
  bool busy = papplPrinterGetState(printer) == IPP_PSTATE_PROCESSING;
  papplClientHTMLPrinterHeader(client, printer, "Print Server", busy ? 5 : 0, nullptr, nullptr);
  if (line.printer_id == 0) {
    papplClientHTMLPuts(client, "          <p>No job has gone to the print server yet.</p>\n");
  } else {
    papplClientHTMLPrintf(client, "          <p>Job %d, ", line.job_id);
    papplClientHTMLEscape(client, line.job_name.c_str(), 0);
    papplClientHTMLPuts(client, ":<br>\n          ");
    papplClientHTMLEscape(client, line.word.c_str(), 0);
    papplClientHTMLPuts(client, "</p>\n");
  }
  papplClientHTMLPrinterFooter(client);
  return true;
}

}  // namespace

void note_server_word(pappl_printer_t* printer, int job_id, const char* job_name,
                      const char* word) {
  int id = papplPrinterGetID(printer);
  pthread_mutex_lock(&words_lock);
  ServerWord* slot = &words[0];
  for (ServerWord& w : words) {
    if (w.printer_id == id) {
      slot = &w;
      break;
    }
    if (w.noted < slot->noted) slot = &w;
  }
  slot->printer_id = id;
  slot->noted = ++notes;
  slot->job_id = job_id;
  keep(slot->job_name, job_name != nullptr ? job_name : "");
  keep(slot->word, word);
  pthread_mutex_unlock(&words_lock);
}

void add_server_page(pappl_printer_t* printer, void*) {
  FixedText<256> path;
  if (papplPrinterGetPath(printer, "server", path.data(), sizeof path.buf) == nullptr) return;
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path.c_str(), "text/html",
                                 server_page, printer);
  papplPrinterAddLink(
      printer, "Print Server", path.c_str(),
      static_cast<pappl_loptions_t>(PAPPL_LOPTIONS_NAVIGATION | PAPPL_LOPTIONS_STATUS));
}
