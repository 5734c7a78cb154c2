// Not written yet: takes no options and never runs.
#include "simulator/service.h"

static int option(const char*, const char*) { return 0; }
static bool enabled() { return false; }
static int run(const SimCommon&) { return 0; }
static void help(FILE* out) { fputs("(printer service: not available in this build)\n", out); }

const SimService printer_service = {"printer", option, enabled, run, help};
