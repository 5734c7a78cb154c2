// tallyout: formats every record of the accounting file into the report
// file. Takes no arguments.
#include "accounting/formatter.h"
#include "common/usage.h"

namespace {

const UsageText tallyout_usage = {
    "tallyout", nullptr, "",
    "Formats every record of /usr/kor/bin/RA_ACCOUNT into the report\n"
    "/usr/kor/bin/FORMATTED.DAT; its log is /usr/kor/bin/ACCOUNT.LOG.\n"
    "KOR_ROOT, when set, puts these paths under it.\n"
    "See tallyout(8).\n"};

}  // namespace

int main(int argc, char** argv) {
  take_no_arguments(argc, argv, tallyout_usage);
  return run_formatter(argv[0] != nullptr ? argv[0] : "tallyout");
}
