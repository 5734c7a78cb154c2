// The job run: the whole life of one sender process, phase by phase.
#pragma once

// Runs the job described by the command line; never returns.
[[noreturn]] void run_job(int argc, char** argv);
