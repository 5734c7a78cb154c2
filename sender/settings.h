// Server and job settings: the printer name to the print server's address
// and ports, and the job settings of the printer's printcap entry.
#pragma once

// One printcap key read after the address and ports, in table order.
struct PrintcapRow {
  const char* key;
  // Given get_string's result for the key and the value read; 0 when done,
  // -1 when the value does not fit its field.
  int (*apply)(int result, const char* value);
};

extern const PrintcapRow korsend_printcap_keys[];
extern const int korsend_printcap_key_count;

// 0: address, ports and settings in place; -1: lookup failed (logged). Ends
// the process with status 2 itself when the printcap search is off and the
// printer name gives no address. Leaves pcfp closed.
int get_server_info(const char* printer);
