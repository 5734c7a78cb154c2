// korsend: the print spooler's interface program for one job.
#include "sender/run.h"

int main(int argc, char** argv) { run_job(argc, argv); }
