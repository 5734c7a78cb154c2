// Queued mode against a print server written here: the request on the
// wire, the answers and reports it may send, the call-back and the data.
#include "delivery.h"

#include <optional>

namespace delivery {
namespace {

// Each test plays the print server on the addresses of its own case number:
// the queue service on the first, strangers calling from the second.
class Queued : public testing::TestWithParam<Build> {
 protected:
  // Binds the queue service of case `number` and makes a fresh KOR_ROOT whose
  // printcap sends lp1 to the server with the given fields. Call it as
  // ASSERT_NO_FATAL_FAILURE(serve(n)).
  void serve(int number, const std::string& fields = "_p=9100:") {
    addr = address(number, GetParam());
    stranger = address(number, GetParam(), 1);
    fields_ = fields;
    peer_.emplace(addr);
    ASSERT_TRUE(peer().bound());
    fresh_root();
  }

  // A new KOR_ROOT with the same printcap, for the next case of a table.
  void fresh_root() {
    root_.reset();
    root_.emplace();
    root_->printcap(entry(addr, fields_));
  }

  QueuePeer& peer() { return *peer_; }
  KorRoot& root() { return *root_; }

  std::string addr, stranger;

 private:
  std::string fields_;
  std::optional<QueuePeer> peer_;
  std::optional<KorRoot> root_;
};

// A call from a stranger, which the sender refuses at once before it waits
// on: the tests make one to see the wait go on.
void end_callback_wait(QueuePeer& peer, const std::string& request, const std::string& stranger) {
  int fd = peer.call_back(request, stranger);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_to_end(fd), "");  // refused: closed without a byte
  close(fd);
}

// Calls back for request and returns every byte the sender sends.
std::string take_job(QueuePeer& peer, const std::string& request) {
  int fd = peer.call_back(request);
  if (fd < 0) return "<no call-back>";
  std::string data = read_to_end(fd);
  close(fd);
  return data;
}

// Answers the next request with "queued" and takes the job.
std::string queue_and_take(QueuePeer& peer, std::string* request = nullptr) {
  std::string req = peer.receive();
  if (request != nullptr) *request = req;
  if (req.size() != 62) return "<no request>";
  peer.answer(0x40);
  return take_job(peer, req);
}

uint16_t callback_port(const std::string& request) {
  return static_cast<uint16_t>(static_cast<unsigned char>(request[56]) << 8 |
                               static_cast<unsigned char>(request[57]));
}

// The sockets build makes a banner page for every queued job; what that
// logs belongs to the banner, not to the delivery.
std::string without_banner_lines(const std::string& log) {
  const std::string connected = "hh:mm:ss Connection Established\n", flag = "Local banner flag is,";
  auto from = log.find(connected), to = log.find(flag);
  if (from == std::string::npos || to == std::string::npos || to < from) return log;
  return log.substr(0, from + connected.size()) + log.substr(to);
}

TEST_P(Queued, DeliversTheJobAsRequested) {
  ASSERT_NO_FATAL_FAILURE(serve(0));
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after printer and job id
    std::string job_id, service;
    uint16_t phy_port;
    bool text;
  } cases[] = {
      {"text mode", {"service=SVC", "phyport=3"}, "lp1-42", "SVC", 3, true},
      {"binary mode, long id and service cut to 16",
       {"-text", "service=ABCDEFGHIJKLMNOPQRST"},
       "a-very-long-job-id-20",
       "ABCDEFGHIJKLMNOPQRST",
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_root();
    std::string input = std::string("AB\nC\n\nD\0\xff\r", 10) + pattern(100000);
    std::string in = root().file("job", input);
    std::vector<std::string> args{"lp1", c.job_id, "-ld"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Korsend run(root(), GetParam(), args, in);

    std::string request;
    std::string data = queue_and_take(peer(), &request);
    ASSERT_EQ(request.size(), 62u);
    uint16_t port = callback_port(request);
    EXPECT_EQ(request, request_bytes(node_name_cut(), c.job_id, c.service, port, c.phy_port, 9100));
    std::string want = c.text ? text_mode(input) : input;
    EXPECT_TRUE(data == want) << "got " << data.size() << " bytes: " << shown(data);
    EXPECT_EQ(run.wait(), 0);

    std::string log =
        std::string(GetParam().sockets ? "TCP/IP INTERFACE=SOCKETS\n" : "TCP/IP INTERFACE=TLI\n") +
        "hh:mm:ss Printer Name is lp=lp1\n"
        "         Printcap file: " +
        root().path +
        "/etc/printcap\n"
        "         Printcap position 0\n" +
        (c.phy_port ? "         Physical port passed, ignoring printcap\n" : "") +
        "         Service name passed, ignoring printcap\n"
        "         Log disposal disabled\n"
        "         Data output in " +
        (c.text ? "text" : "binary") +
        " mode\n"
        "         Max Retries: 9.\n"
        "         Connecting to Server: " +
        addr + ", Port: 9100" + (c.phy_port ? ", Phy_port: " + std::to_string(c.phy_port) : "") +
        "\n"
        "         Service name: " +
        c.service +
        "\n"
        "hh:mm:ss local tcp port = " +
        std::to_string(port) +
        "\n"
        "hh:mm:ss Job request id = " +
        c.job_id +
        "\n"
        "hh:mm:ss Job queued successfully\n"
        "hh:mm:ss Connection Established\n"
        "Local banner flag is,0 \n"
        "hh:mm:ss Sending Data...\n"
        " control file: \n"
        "hh:mm:ss Transfer complete (" +
        std::to_string(want.size()) +
        " bytes in s seconds)\n"
        "hh:mm:ss Remote print complete\n";
    EXPECT_EQ(without_banner_lines(normalized(run.log())), log);
  }
}

TEST_P(Queued, LogIsRemovedAfterASuccessfulRun) {
  ASSERT_NO_FATAL_FAILURE(serve(1));
  Korsend run(root(), GetParam(), {"lp1", "j1"}, root().file("job", "x\n"));
  EXPECT_EQ(queue_and_take(peer()), "x\n\r");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(files_in(root().path + "/tmp").empty());
}

TEST_P(Queued, RejectedRequestsAreRetriedOrEndTheJobByReason) {
  ASSERT_NO_FATAL_FAILURE(serve(2));
  struct Case {
    uint8_t type, reason;
    const char* lines;  // what the answer logs
    bool retried;
  } cases[] = {
      {0x80, 5, "hh:mm:ss Rpt Type: 80, Reject Reason: 5\nhh:mm:ss server queue full\n", true},
      {0x80, 0x40, "hh:mm:ss Rpt Type: 80, Reject Reason: 40\nhh:mm:ss unknown reject reason\n",
       true},
      {0x10, 7, "hh:mm:ss Rpt Type: 10, Reject Reason: 7\nhh:mm:ss service does not exist\n", true},
      {0x80, 12,
       "hh:mm:ss Rpt Type: 80, Reject Reason: c\nhh:mm:ss FATAL ERROR -  job removed by operator\n"
       "hh:mm:ss FATAL ERROR -  unable to queue job\n",
       false},
      {0x80, 15,
       "hh:mm:ss Rpt Type: 80, Reject Reason: f\nhh:mm:ss FATAL ERROR -  queue request corrupt\n"
       "hh:mm:ss FATAL ERROR -  unable to queue job\n",
       false},
      {0x80, 19,
       "hh:mm:ss Rpt Type: 80, Reject Reason: 13\nhh:mm:ss FATAL ERROR -  illegal request "
       "parameters\n"
       "hh:mm:ss FATAL ERROR -  unable to queue job\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fresh_root();
    Korsend run(root(), GetParam(), {"lp1", "j1", "-ld"}, root().file("job", "data"));
    std::string first = peer().receive();
    ASSERT_EQ(first.size(), 62u);
    peer().answer(c.type, c.reason);
    if (c.retried) {
      std::string again = peer().receive(5000);
      EXPECT_EQ(again, first);  // the same request once more
      peer().answer(0x40);
      EXPECT_EQ(take_job(peer(), again), "data");
      EXPECT_EQ(run.wait(), 0);
      std::string log = normalized(run.log());
      EXPECT_NE(log.find("hh:mm:ss Job request id = j1\n" + std::string(c.lines) +
                         "hh:mm:ss Job queued successfully\n"),
                std::string::npos)
          << log;
    } else {
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(peer().receive(1500), "");  // nothing sent again
      std::string log = normalized(run.log());
      ASSERT_GE(log.size(), strlen(c.lines));
      EXPECT_EQ(log.substr(log.size() - strlen(c.lines)), c.lines) << log;
    }
  }
}

TEST_P(Queued, UnansweredRequestTimesOutAndIsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(serve(3));
  Korsend run(root(), GetParam(), {"lp1", "j1", "-ld", "retry=0"}, root().file("job", "data"));
  std::string first = peer().receive();
  ASSERT_EQ(first.size(), 62u);
  std::string again = peer().receive(15000);  // after 10 seconds without an answer
  EXPECT_EQ(again, first);
  peer().answer(0x40);
  EXPECT_EQ(take_job(peer(), again), "data");
  EXPECT_EQ(run.wait(), 0);
  std::string waited = GetParam().sockets ? "" : "hh:mm:ss snoozing...\n";
  std::string log = normalized(run.log());
  EXPECT_NE(log.find("hh:mm:ss Job request id = j1\n" + waited +
                     "hh:mm:ss timed out, no response\nhh:mm:ss Job queued successfully\n"),
            std::string::npos)
      << log;
}

// The report of the table below, as the sender logs it.
std::string report_block(const std::string& type, const std::string& reason) {
  auto pad = [](const std::string& s) { return s + std::string(21 - s.size(), ' '); };
  return "hh:mm:ss ========== Server Status Report ===========\n"
         "Host Name    : " +
         pad("PRINTSRV") +
         "Rpt Interval : 30\n"
         "Job Number   : " +
         pad("j1") +
         "Serv TCP Port: 9100\n"
         "Service Name : " +
         pad("SVC") +
         "Serv Phy Port: 3\n"
         "Rpt Type     : " +
         pad(type) + "Rej Reason   : " + reason +
         "\n"
         "# of Entries : " +
         pad("4") +
         "Serv Queue # : 2\n"
         "Port Position: " +
         pad("65535") +
         "Gen. Position: 7\n"
         "         *********** End of Status Report **********\n";
}

TEST_P(Queued, StatusReportsDuringTheWaitAreLoggedAndObeyed) {
  ASSERT_NO_FATAL_FAILURE(serve(4));
  struct Case {
    uint8_t type, reason;
    std::string after;  // the lines after the report
    int requests;       // requests sent in all; 0: the job ends undelivered
  } cases[] = {
      {0x10, 0, "", 1},
      {0xC0, 0, "hh:mm:ss FATAL ERROR -  connection failed, operator deleted\n", 2},
      {0x80, 5, "hh:mm:ss server queue full\n", 2},
      {0x80, 12,
       "hh:mm:ss FATAL ERROR -  job removed by operator\n"
       "hh:mm:ss FATAL ERROR -  connection failed, rejected\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fresh_root();
    Korsend run(root(), GetParam(), {"lp1", "j1", "-ld", "service=SVC", "phyport=3"},
                root().file("job", "data"));
    std::string request = peer().receive();
    ASSERT_EQ(request.size(), 62u);
    peer().answer(0x40);
    Report r;
    r.interval = 30;
    r.host = "PRINTSRV";
    r.job = "j1";
    r.service = "SVC";
    r.tcp_port = 9100;
    r.phy_port = 3;
    r.type = c.type;
    r.reason = c.reason;
    r.entries = 4;
    r.queue = 2;
    r.port_position = 65535;
    r.general_position = 7;
    peer().report(r);  // taken at once: no call-back wait has to run out first
    if (c.requests == 2) {
      request = peer().receive(5000);  // a new cycle, a new request
      ASSERT_EQ(request.size(), 62u);
      peer().answer(0x40);
    }
    if (c.requests > 0) {
      EXPECT_EQ(take_job(peer(), request), "data");
      EXPECT_EQ(run.wait(), 0);
    } else {
      EXPECT_EQ(run.wait(), 1);
    }
    EXPECT_EQ(peer().receive(100), "");
    char type[8], reason[8];
    snprintf(type, sizeof type, "%x", c.type);
    snprintf(reason, sizeof reason, "%x", c.reason);
    std::string log = normalized(run.log());
    EXPECT_NE(log.find("hh:mm:ss Job queued successfully\n" + report_block(type, reason) + c.after),
              std::string::npos)
        << log;
    EXPECT_EQ(count_of(log, "Job request id = j1"), c.requests == 0 ? 1 : c.requests);
  }
}

TEST_P(Queued, QueueRequestsAndCyclesShareOneAttemptBudget) {
  ASSERT_NO_FATAL_FAILURE(serve(5));
  // Two attempts: two rejected requests use them up, so the deletion that
  // follows ends the job instead of starting another cycle.
  Korsend run(root(), GetParam(), {"lp1", "j1", "retry=1"}, root().file("job", "data"));
  std::string request = peer().receive();
  ASSERT_EQ(request.size(), 62u);
  peer().answer(0x80, 5);
  ASSERT_EQ(peer().receive(5000), request);
  peer().answer(0x80, 5);
  ASSERT_EQ(peer().receive(5000), request);
  peer().answer(0x40);
  peer().answer(0xC0);  // the deletion ends the cycle the moment it arrives
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(peer().receive(1500), "");
  std::string log = normalized(run.log());
  EXPECT_EQ(count_of(log, "hh:mm:ss server queue full\n"), 2) << log;
  const std::string end =
      "hh:mm:ss FATAL ERROR -  connection failed, operator deleted\n"
      "hh:mm:ss FATAL ERROR -  qensend termination: cannot connect\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;
}

TEST_P(Queued, CallBackFromAStrangerNeverGetsTheJob) {
  ASSERT_NO_FATAL_FAILURE(serve(6));
  Korsend run(root(), GetParam(), {"lp1", "j1", "-ld"}, root().file("job", "secret\n"));
  std::string request = peer().receive();
  ASSERT_EQ(request.size(), 62u);
  peer().answer(0x40);
  // More stranger calls than the five quiet waits of a cycle: none of them
  // counts as a wait without news, so the cycle, and its call-back port, stay.
  for (int i = 0; i < 6; ++i) end_callback_wait(peer(), request, stranger);
  EXPECT_EQ(take_job(peer(), request), "secret\n\r");
  EXPECT_EQ(run.wait(), 0);
  std::string log = normalized(run.log());
  EXPECT_EQ(count_of(log, "hh:mm:ss Refused call from " + stranger + ": not the print server\n"), 6)
      << log;
  EXPECT_EQ(count_of(log, "connection failed, timeout"), 0) << log;
  EXPECT_EQ(count_of(log, "Job request id"), 1) << log;
}

TEST_P(Queued, StatusReportsFromAStrangerAreIgnored) {
  ASSERT_NO_FATAL_FAILURE(serve(7));
  Korsend run(root(), GetParam(), {"lp1", "j1", "-ld"}, root().file("job", "data"));
  std::string request = peer().receive();
  ASSERT_EQ(request.size(), 62u);
  peer().answer(0x40);
  Report deleted;
  deleted.type = 0xC0;
  peer().report(deleted, stranger);
  end_callback_wait(peer(), request, stranger);
  EXPECT_EQ(take_job(peer(), request), "data");
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(peer().receive(100), "");
  std::string log = run.log();
  EXPECT_EQ(log.find("Server Status Report"), std::string::npos) << log;
  EXPECT_EQ(log.find("deleted"), std::string::npos) << log;
}

// A stranger's datagram is no answer: a reject that would end the job is
// passed over, and so, before its size is looked at, is an empty one, which
// is no failed receive, costs no attempt and is not asked again.
// Of a flood, the first few are logged and the rest counted in one line
// when the wait ends.
TEST_P(Queued, DatagramsFromStrangersAreNoAnswerWhateverTheirSize) {
  ASSERT_NO_FATAL_FAILURE(serve(18));
  Report busy;  // a reject that would send the request again
  busy.type = 0x80;
  busy.reason = 6;
  Report corrupt;  // a reject that would end the job
  corrupt.type = 0x80;
  corrupt.reason = 15;
  const std::string ignored = "         Ignored datagram from " + stranger + "\n";
  const std::string five = ignored + ignored + ignored + ignored + ignored;
  struct {
    const char* name;
    int count;
    std::string odd, even;  // the datagrams sent in turn, starting with odd
    std::string between;    // the log lines between the request and the answer
  } cases[] = {
      {"a reject that would end the job", 1, corrupt.bytes(), "", ignored},
      {"three empty datagrams", 3, "", "", ignored + ignored + ignored},
      {"a flood", 50, "", busy.bytes(),
       five + "         Ignored 45 more datagrams from others than the print server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kor_test::remove_tree(root().path + "/tmp");  // the log of the case before
    kor_test::make_dir(root().path + "/tmp");
    Korsend run(root(), GetParam(), {"lp1", "j1", "-ld"}, root().file("job", "data"));
    std::string request = peer().receive();
    ASSERT_EQ(request.size(), 62u);
    for (int i = 0; i < c.count; ++i) peer().send(i % 2 == 0 ? c.odd : c.even, stranger);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peer().answer(0x40);
    EXPECT_EQ(take_job(peer(), request), "data");
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(peer().receive(100), "");  // asked once only
    std::string log = normalized(run.log());
    EXPECT_NE(log.find("hh:mm:ss Job request id = j1\n" + c.between +
                       "hh:mm:ss Job queued successfully\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("error on receive"), std::string::npos) << log;
  }
}

TEST_P(Queued, CompletionCheckThatCannotConnectStillEndsWell) {
  ASSERT_NO_FATAL_FAILURE(serve(8, "_p=9:"));  // nobody listens on that port
  Korsend run(root(), GetParam(), {"lp1", "j1", "-ld", "-tc", "retry=0"},
              root().file("job", "data"));
  EXPECT_EQ(queue_and_take(peer()), "data");
  EXPECT_EQ(run.wait(), 0);
  std::string log = normalized(run.log());
  EXPECT_NE(log.find("hh:mm:ss Attempting completion check connection\n"
                     "hh:mm:ss Connect failed. errno = 111.\n"
                     "hh:mm:ss Connect failed. errno = 111.\n"
                     "hh:mm:ss FATAL ERROR -  can't connect to the printer. retries exhausted\n"
                     "hh:mm:ss Remote print complete\n"),
            std::string::npos)
      << log;
}

// The log's hexadecimal dump of bytes: rows of 16, hex then text.
std::string dump(const std::string& bytes) {
  std::string out, text;
  std::size_t rows = (bytes.size() + 15) / 16;
  for (std::size_t p = 0; p < rows * 16; ++p) {
    char hex[8] = "   ";
    char shown = ' ';
    if (p < bytes.size()) {
      unsigned char c = static_cast<unsigned char>(bytes[p]);
      snprintf(hex, sizeof hex, "%02x ", c);
      shown = c < 0x20 || c > 0x7e ? '.' : static_cast<char>(c);
    }
    out += hex;
    text += shown;
    if (p % 16 == 15) {
      out += "  " + text + "\n";
      text.clear();
    }
  }
  return out;
}

TEST_P(Queued, TerseLoggingDumpsTheDatagrams) {
  ASSERT_NO_FATAL_FAILURE(serve(9));
  Korsend run(root(), GetParam(), {"lp1", "j1", "-ld", "-terse"}, root().file("job", "data"));
  std::string request;
  EXPECT_EQ(queue_and_take(peer(), &request), "data");
  EXPECT_EQ(run.wait(), 0);
  Report queued;
  sockaddr_in from = inet(addr, 2049);
  std::string from_bytes(reinterpret_cast<const char*>(&from), sizeof from);
  std::string log = normalized(run.log());
  EXPECT_NE(log.find("hh:mm:ss Job request id = j1\nQueue Request:\n" + dump(request) +
                     "DG (70 bytes) Received:\n" + dump(queued.bytes()) + "From:\n" +
                     dump(from_bytes) + "hh:mm:ss Job queued successfully\n"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Builds, Queued, testing::ValuesIn(builds), build_name);

}  // namespace
}  // namespace delivery
