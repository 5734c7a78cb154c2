/*
 * Splits a kor URI at its first '?' into a checked printer name and a query, whose retry settings
 * go through retry_setting. Outputs are filled as the parts are read, so after -1 they may already
 * hold some of the URI's values.
 */
#include "spooler/device_uri.h"

#include <cstring>
#include <initializer_list>

#include "spooler/cups/job_options.h"

bool plain_printer_name(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                 *p == '.' || *p == '-' || *p == '_';
    if (!plain) return false;
  }
  return true;
}

int read_device_uri(const char* uri, FixedText<256>& printer, FixedText<32>& build,
                    RetrySchedule& schedule) {
  const char scheme[] = "kor://";
  if (uri == nullptr || strncmp(uri, scheme, strlen(scheme)) != 0) return -1;
  const char* name = uri + strlen(scheme);
  const char* query = strchr(name, '?');
  std::size_t len = query != nullptr ? static_cast<std::size_t>(query - name) : strlen(name);
  // One closing slash is dropped: "lab/?then=now" gives "lab", while "lab//" keeps a slash and is
  // refused as not plain.
  if (len > 0 && name[len - 1] == '/') --len;
  if (len == 0 || !printer.assign(name, len) || !plain_printer_name(printer.c_str())) return -1;
  if (query != nullptr) {
    FixedText<256> value;
    if (option_value(query + 1, "sender", value, '&') < 0) return -1;
    if (!value.empty() && !build.assign(value.c_str())) return -1;
    for (const char* setting : {"retries", "interval", "then"}) {
      int found = option_value(query + 1, setting, value, '&');
      if (found < 0) return -1;
      // These three names are all known to retry_setting, so its 0 cannot occur here.
      if (found == 1 && retry_setting(setting, value.c_str(), schedule) < 0) return -1;
    }
  }
  return 0;
}
