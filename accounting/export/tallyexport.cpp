// tallyexport: the accounting file as CSV, JSON Lines or SQLite.
#include "accounting/export/export.h"
#include "accounting/export/tallyexport_outcome.h"

int main(int argc, char** argv) {
  if (argv[0] != nullptr) exporter.pname = argv[0];
  if (parse_export_arguments(argc, argv) < 0) return tallyexport_bad_arguments;
  return run_export();
}
