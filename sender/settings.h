// Server and job settings: the printer name to the print server's address
// and ports, and the job settings of the printer's printcap entry.
#pragma once

// One step of reading the printer's entry: a key and what reading it does.
// A build lists its steps in the order it reads them.
struct PrintcapRow {
  const char* key;
  // Reads key (and whatever belongs with it). 0: done; -1: the lookup
  // fails (the reason has been logged).
  int (*step)(const char* key);
};

// A run of steps; a build reads its parts one after another.
struct PrintcapPart {
  const PrintcapRow* rows;
  int count;
};

// The current revision reads "_deftray="; the earlier revisions do not.
extern const PrintcapPart korsend_printcap_keys[];
extern const int korsend_printcap_keys_count;
extern const PrintcapPart korsend_42_printcap_keys[];
extern const int korsend_42_printcap_keys_count;

// Reads one key into a work buffer of 256 bytes. get_string's result; a
// value that does not fit is refused with a fatal line and gives -2.
int read_key(const char* key, char (&value)[256]);

// Steps that every build shares.
int address_step(const char* key);        // "_n=": the server's address
int server_port_step(const char* key);    // "_p=", unless the port was given
int printer_port_step(const char* key);   // "_pp=", unless given
int service_step(const char* key);        // "_s=", unless given
int log_name_step(const char* key);       // "_lognm=": renames the open log
int filter_step(const char* key);         // "_f=", unless a filter was given
int prefix_string_step(const char* key);  // "_pcs=": replaces, or empties, the setting
int suffix_string_step(const char* key);  // "_scs="
int prefix_file_step(const char* key);    // "_pcf="
int suffix_file_step(const char* key);    // "_scf="
int keep_log_step(const char* key);       // "_ld=keep"
int no_queue_step(const char* key);       // "_q=disable"
int connect_delay_step(const char* key);  // "_cd="
int retry_step(const char* key);          // "_retry="
int data_mode_step(const char* key);      // "_text=", unless given
int terse_step(const char* key);          // "_terse=disable"
int completion_step(const char* key);     // "_tc=disable"
int ack_wait_step(const char* key);     // "_ackwait=": seconds for the print server to take the job
int poll_string_step(const char* key);  // "_ps=", unless given
int poll_trigger_step(const char* key);   // "_pt=", unless given
int poll_interval_step(const char* key);  // "_pi=", unless given
int poll_response_step(const char* key);  // "_pr=", unless given
int delay_trigger_step(const char* key);  // "_dd=", unless given

// Reads the printer's entry with the build's parts, one after another.
// 0: address, ports and settings in place; -1: lookup failed (logged). Ends
// the process with status 2 itself when the printcap search is off and the
// printer name gives no address. Leaves pcfp closed.
int get_server_info(const char* printer, const PrintcapPart* parts, int part_count);
