// tallyd: the host's collector of resource-accounting records.
//
// Print servers send one record per datagram to UDP port 3010. Each record is
// appended to the accounting file as one 512-byte block, flushed to stable
// storage, and only then acknowledged to its sender; a record that cannot be
// stored is not acknowledged, so the server sends it again.
//
// Records are taken in batches: the first is waited for, those that have
// arrived behind it (up to batch_records in all) are taken with it. The batch
// is appended in the order received with one write, flushed once, and then
// acknowledged record by record in that order. When the write or the flush
// fails, nothing of the batch is acknowledged and the file is cut back to
// where it was, so it stays a sequence of whole blocks.
#pragma once

#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "accounting/record.h"
#include "common/fixed_text.h"

constexpr unsigned short accounting_port = 3010;
constexpr const char* collector_error_header = "FATAL ERROR - ";
constexpr unsigned batch_records = 64;  // records taken, stored and acknowledged together

struct CollectorState {
  const char* pname = "tallyd";     // the program's name as invoked
  FixedText<80> logfile;            // "/tmp/KORACC.log"
  FixedText<80> datafile;           // "/usr/kor/bin/RA_ACCOUNT"
  FILE* lfp = nullptr;              // the log, open for the whole run
  FILE* dpfp = nullptr;             // the accounting file, open while one record is appended
  time_t timestamp = 0;             // start of the run; origin of the log's stamps
  unsigned char mesg[record_size];  // the record being handled: the batch's first
  unsigned char mesg1[ack_size];    // its acknowledgement
  // The batch's further records, their acknowledgements and their senders'
  // addresses (the first record's is the receive loop's own buffer).
  unsigned char more[batch_records - 1][record_size];
  unsigned char more_acks[batch_records - 1][ack_size];
  sockaddr_in more_from[batch_records - 1];
};

extern CollectorState collector;

// Start-up: names the files, creates the log and writes its start lines,
// ignores SIGTERM. 0: done; -1: a path does not fit, the log cannot be
// created or is refused, or what stands at the accounting file's name is
// refused (said on standard error, and in the log when there is one).
// Neither file is ever opened through a symbolic link or taken when it is
// not a regular file; the log only when it is the running user's own.
int collector_start(const char* pname);

// Opens the UDP socket and binds it to port 3010 on every local address.
// Returns the socket; -1: it cannot be opened, -2: it cannot be bound (the
// error line is in the log either way).
int open_collector_socket();

// Builds in ack the acknowledgement of record (12 bytes from its first 14).
void qen_work(const unsigned char* record, unsigned char* ack);

// Appends the count 512-byte blocks of blocks (1 to batch_records, in that
// order) to the accounting file with one write and flushes them to stable
// storage. 0: stored; -1: the file cannot be opened; -2: the write failed or
// was short (the file is cut back to where it was); -3: the flush failed
// (likewise cut back); -4: what stands at its name is not a regular file or
// is a symbolic link, and was left as it is (also said on standard error).
// Each failure writes one error line that says why; none of the blocks is
// then stored.
int store_records(const iovec* blocks, unsigned count);

// store_records of one block.
int store_record(const unsigned char* block);

// Receives a batch (waits for its first record only), stores it and
// acknowledges its records in the order received. from and fromlen are the
// first record's sender's address buffer. 0: all acknowledged; -1: the
// receive failed; -2: the batch was not stored and nothing of it
// acknowledged; -3: it was stored but an acknowledgement did not go out whole
// (the others did); -4: the accounting file was refused (store_records),
// nothing acknowledged.
int echo_batch(int sock, sockaddr* from, socklen_t fromlen);

// The receive loop: echo_batch until the accounting file is refused, which
// every later record would meet too. Returns -1 then; never otherwise.
int qe_echo(int sock, sockaddr* from, socklen_t fromlen);
