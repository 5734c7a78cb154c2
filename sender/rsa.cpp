// The accounting job header: one line in front of the job that names the
// client, the job and the application for the print server's accounting.
#include "sender/banner.h"
#include "sender/log.h"
#include "sender/state.h"

void make_rsa() {
  if (sender.local_rsa != 1) return;
  FILE* f = open_run_file(sender.rsa_p.c_str(), "could not create resource accounting file",
                          "resource accounting file");
  if (f == nullptr) return;
  if (sender.banner_form->header_lines) {
    fputs("*#QEN$JOB-HEADER\n", f);
    fprintf(f, "CLIENT: %s\n", sender.banner_person.c_str());
    fprintf(f, "JOB: %s\n", sender.banner_job.c_str());
  } else {
    fputs("*#QEN$JOB-HEADER\t", f);
    fprintf(f, "CLIENT: %s\t", sender.banner_person.c_str());
    fprintf(f, "JOB: %s\t", sender.job_id_str.c_str());
  }
  fprintf(f, "APPLICATION: %s, %i, %i \n", sender.banner_name.c_str(), 0, 0);
  fclose(f);
}
