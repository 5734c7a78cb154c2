// The sender: the print spooler's interface program for one job. Every
// build (korsend, korsend-4.2, korsend-sock, qensend) runs this main with
// its own profile.
#include "sender/run.h"

int main(int argc, char** argv) { run_job(argc, argv); }
