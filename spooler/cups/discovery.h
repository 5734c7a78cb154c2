// What the CUPS backend run without arguments lists (lpinfo -v): the kor
// device for a URI typed by hand, and each kor printer of the printcap as a
// device of its own, so that the scheduler's "Add Printer" offers it by name.
#pragma once

#include <cstdio>

// Whether name can stand as PRINTER in the device URI kor://PRINTER: not
// empty, of letters, digits, dots, dashes and underscores only.
bool uri_printer_name(const char* name);

// Writes one device line for the kor device, then one per kor printer of the
// printcap: an entry with a field "lp=NAME" (NAME fit for a kor:// URI) and
// a print-server address "_n=", in file order, a name once. Reads the
// printcap alone; no print server is asked. 0, or -1 when out failed.
int list_devices(FILE* out);
