// The accounting job header: one line in front of the job that names the
// client, the job and the application for the print server's accounting.
#include "common/private_file.h"
#include "sender/banner.h"
#include "sender/log.h"
#include "sender/state.h"

void make_rsa() {
  if (sender.local_rsa != 1) return;
  const char* refused = nullptr;
  FILE* f = open_private_stream(sender.rsa_p.c_str(), PrivateOpen::reuse, &refused);
  if (f == nullptr) {
    write_errorf("could not create resource accounting file: %s", sender.rsa_p.c_str());
    if (refused != nullptr) refuse_file("resource accounting file", sender.rsa_p.c_str(), refused);
    return;
  }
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
