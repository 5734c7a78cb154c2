// tallyout: formats every record of the accounting file into the report
// file. Takes no arguments.
#include "accounting/formatter.h"

int main(int, char** argv) { return run_formatter(argv[0] != nullptr ? argv[0] : "tallyout"); }
