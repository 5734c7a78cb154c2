#include "spooler/cups/discovery.h"

#include "common/fixed_text.h"
#include "sender/printcap.h"
#include "sender/state.h"

bool uri_printer_name(const char* name) {
  if (name[0] == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                 *p == '.' || *p == '-' || *p == '_';
    if (!plain) return false;
  }
  return true;
}

namespace {

// A value the device line can quote as it stands.
bool quotable(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < ' ' || *p == '"' || *p == '\\' || *p == 0x7f) return false;
  return true;
}

}  // namespace

int list_devices(FILE* out) {
  fputs("network kor \"Unknown\" \"kor print server (korsend)\"\n", out);
  // The printcap reader reports what it finds into the job log, which a
  // listing has not.
  FILE* log = fopen("/dev/null", "w");
  if (log != nullptr) {
    sender.lfp = log;
    FixedText<256> name;
    FixedText<64> address;
    long from = 0;
    while (next_printcap_printer(&from, name) == 0) {
      if (uri_printer_name(name.c_str()) && get_string("_n=", address) > 0 &&
          quotable(address.c_str()))
        fprintf(out, "network kor://%s \"Unknown\" \"kor printer %s (%s)\"\n", name.c_str(),
                name.c_str(), address.c_str());
    }
    sender.lfp = nullptr;
    fclose(log);
  }
  return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}
