// korsim's console: a telnet-style remote console on TCP port 2048.
//
// It opens each session with telnet negotiations and a banner, shows
// "Local> " and answers commands in lock-step, like the console of a print
// server. It can ask for a login ("# ") or a privileged password
// ("Password> "), be slow, fall silent, and follow a dialogue script of
// expected lines and answers so that tests can drive it.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/io.h"
#include "simulator/console_script.h"
#include "simulator/outcome.h"
#include "simulator/service.h"
#include "simulator/sim_util.h"
#include "simulator/telnet_server.h"

static const char service_name[] = "console";

struct ConsoleSettings {
  bool enabled = false;
  int port = 2048;
  int delay_ms = 0;        // pause before each byte the console sends
  bool login = false;      // ask "# " before the first "Local> "
  long silent_after = -1;  // lines answered before the console falls silent
  FixedText<256> script;   // dialogue script, or none
};
static ConsoleSettings settings;

// Every console option given with a sound value asks for the console.
static bool asked(bool ok) {
  if (ok) settings.enabled = true;
  return ok;
}

static bool int_value(const char* value, long lo, long hi, int& out) {
  long n = 0;
  if (!sim_number(value, lo, hi, 10, n)) return false;
  out = static_cast<int>(n);
  return true;
}

static_assert(decltype(settings.script)::capacity == 256, "the --console-script message says 255");

static const SimOption rows[] = {
    {"console", nullptr, "serve the console on TCP port 2048 of --addr",
     [](const char*) { return asked(true); }},
    {"console-port", "N", "serve it on port N instead",
     [](const char* v) { return asked(int_value(v, 1, 65535, settings.port)); },
     "--console-port needs a port number 1 to 65535"},
    {"console-script", "FILE",
     "follow a dialogue script first (lines: \"expect\n"
     "TEXT\", \"send TEXT\" with \\r \\n \\t \\s \\e \\\\ \\xHH,\n"
     "\"pause MS\", \"silent\", \"close\"; \"#\" starts a comment)",
     [](const char* v) { return asked(settings.script.assign(v)); },
     "--console-script needs a file name (at most 255 characters)"},
    {"console-delay", "MS", "pause MS milliseconds before each byte sent\n(slow console)",
     [](const char* v) { return asked(int_value(v, 0, 10000, settings.delay_ms)); },
     "--console-delay needs milliseconds 0 to 10000"},
    {"console-login", nullptr, "ask a login password at \"# \" before \"Local> \"",
     [](const char*) { return asked(settings.login = true); }},
    {"console-silent-after", "N", "answer N lines, then say nothing more",
     [](const char* v) { return asked(sim_number(v, 0, 1000000, 10, settings.silent_after)); },
     "--console-silent-after needs a count of lines"},
};

static const SimOptionTable options = {
    "Console (telnet-style, answers in lock-step):\n", rows, sizeof rows / sizeof rows[0],
    "  Commands: \"show ...\", \"set privileged\" (asks \"Password> \"), \"lo\" (logs out).\n"
    "  A telnet client can log in: its telnet commands are answered, not read as text.\n"};

static bool enabled() { return settings.enabled; }

// One session's connection and what it has read but not yet taken as lines.
struct Session {
  int fd = -1;
  char in[512];
  std::size_t in_len = 0;
  std::size_t in_pos = 0;
  bool after_cr = false;
  long lines = 0;
  TelnetServer telnet;  // the client's telnet commands, across reads
};

static void pause_ms(int ms) {
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}

static int send_bytes(Session& s, const char* bytes, std::size_t n) {
  if (settings.delay_ms == 0) return write_all(s.fd, bytes, n) < 0 ? -1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    pause_ms(settings.delay_ms);
    if (write_all(s.fd, bytes + i, 1) < 0) return -1;
  }
  return 0;
}
static int send_text(Session& s, const char* text) { return send_bytes(s, text, strlen(text)); }

// Echoes one typed character to a client that lets the console echo.
static void echo_typed(Session& s, char c) {
  static const char iac_iac[] = {'\xff', '\xff'};
  if (c == '\xff')
    send_bytes(s, iac_iac, 2);
  else
    send_bytes(s, &c, 1);
}

// Next line from the client without its line end and its telnet commands;
// NULs dropped (CR NUL ends a line as CR LF does), a line too long for line
// is cut. With echo, a client that lets the console echo sees each
// character as it types it and can erase with backspace or DEL.
// 1: a line; 0: the client closed; -1: failed.
static int read_line(Session& s, FixedText<1024>& line, bool echo = false) {
  std::size_t len = 0;
  for (;;) {
    if (s.in_pos == s.in_len) {
      ssize_t n = read(s.fd, s.in, sizeof s.in);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0 ? 0 : -1;
      s.in_len = static_cast<std::size_t>(n);
      s.in_pos = 0;
    }
    TelnetReply reply;
    int t = telnet_take(s.telnet, static_cast<unsigned char>(s.in[s.in_pos++]), reply);
    if (reply.len > 0) send_bytes(s, reply.bytes, reply.len);
    bool editing = telnet_echo(s.telnet) == TelnetEcho::typing;  // the client sends each key
    bool typing = echo && editing;
    if (t == telnet_erase_line) len = 0;
    if (t < 0 && t != telnet_erase_char) continue;
    char c = t == telnet_erase_char ? '\b' : static_cast<char>(t);
    bool was_cr = s.after_cr;
    s.after_cr = c == '\r';
    if (c == '\n' && was_cr) continue;
    if (c == '\r' || c == '\n') {
      line.buf[len] = '\0';
      if (typing) send_text(s, "\r\n");
      return 1;
    }
    if (c == '\0') continue;
    if ((c == '\b' || c == '\x7f') && (editing || t == telnet_erase_char)) {
      if (len > 0) {
        --len;
        if (typing) send_text(s, "\b \b");
      }
      continue;
    }
    if (len + 1 < line.capacity) {
      line.buf[len++] = c;
      if (typing) echo_typed(s, c);
    }
  }
}

static void log_line(const char* what, const char* line) {
  FixedText<1024> shown;
  script_escape(line, shown);
  sim_event(service_name, "%s \"%s\"", what, shown.c_str());
}

// Says nothing more, but keeps reading until the client goes.
static void fall_silent(Session& s) {
  sim_event(service_name, "silent");
  FixedText<1024> line;
  while (read_line(s, line) == 1) log_line("received", line.c_str());
}

enum class Prompt { login, local, password };

static const char* prompt_text(Prompt p) {
  switch (p) {
    case Prompt::login:
      return "# ";
    case Prompt::password:
      return "Password> ";
    default:
      return "Local> ";
  }
}

// Answers one command line at "Local> ". Returns the next prompt, or false
// when the client logged out.
static bool answer_command(Session& s, const char* line, Prompt& next) {
  // The console echoes what it is sent (it said it will echo); a client
  // that answered has seen each character already, or echoes itself.
  if (telnet_echo(s.telnet) == TelnetEcho::lines) {
    send_text(s, line);
    send_text(s, "\r\n");
  }
  next = Prompt::local;
  if (strcmp(line, "lo") == 0 || strcmp(line, "logout") == 0) {
    send_text(s, "Logged out\r\n");
    return false;
  }
  if (strncmp(line, "set priv", 8) == 0) {
    next = Prompt::password;
  } else if (strncmp(line, "show", 4) == 0) {
    send_text(s,
              "\r\nServer KORSIM    Ports 2    Uptime 0 00:00:01\r\n"
              "Port 1: idle     Port 2: idle\r\n\r\n");
  } else if (line[0] != '\0') {
    send_text(s, "Unknown command\r\n");
  }
  return true;
}

// The console's own dialogue; a script that led up to it has shown the
// prompt already.
static void builtin_dialogue(Session& s, Prompt prompt, bool prompt_shown) {
  FixedText<1024> line;
  for (;;) {
    if (!prompt_shown && send_text(s, prompt_text(prompt)) < 0) return;
    prompt_shown = false;
    if (read_line(s, line, prompt == Prompt::local) != 1) {
      sim_event(service_name, "connection closed by client");
      return;
    }
    if (prompt == Prompt::local) {
      log_line("received", line.c_str());
    } else {
      // What a client answers at "# " or "Password> " may be a real
      // password: only its length is told.
      sim_event(service_name, "received a password of %zu characters", strlen(line.c_str()));
    }
    if (settings.silent_after >= 0 && ++s.lines > settings.silent_after) {
      fall_silent(s);
      return;
    }
    if (prompt != Prompt::local) {
      // Password answers are not echoed.
      send_text(s, "\r\n");
      prompt = Prompt::local;
      continue;
    }
    if (!answer_command(s, line.c_str(), prompt)) {
      sim_event(service_name, "logged out");
      return;
    }
  }
}

// Follows the dialogue script. true: the built-in dialogue goes on after it;
// false: the session is over.
static bool scripted_dialogue(Session& s, const ConsoleScript& script) {
  FixedText<1024> line;
  for (int i = 0; i < script.count; ++i) {
    const ScriptStep& step = script.steps[i];
    switch (step.kind) {
      case ScriptStep::send:
        if (send_bytes(s, step.text, step.len) < 0) return false;
        break;
      case ScriptStep::expect:
        if (read_line(s, line) != 1) {
          sim_event(service_name, "connection closed by client");
          return false;
        }
        log_line("received", line.c_str());
        if (!(line == step.text)) {
          FixedText<1024> want;
          script_escape(step.text, want);
          sim_event(service_name, "unexpected line (wanted \"%s\")", want.c_str());
        }
        break;
      case ScriptStep::pause:
        pause_ms(static_cast<int>(step.len));
        break;
      case ScriptStep::silent:
        fall_silent(s);
        return false;
      case ScriptStep::close:
        return false;
    }
  }
  return true;
}

static void serve_session(Session& s, const ConsoleScript* script) {
  // WILL ECHO, WILL SUPPRESS-GO-AHEAD, DO TERMINAL-TYPE, then a terminal
  // type request; the console carries on whether or not they are answered.
  char negotiation[16];
  if (send_bytes(s, negotiation, telnet_open(s.telnet, negotiation, sizeof negotiation)) < 0)
    return;
  if (script != nullptr) {
    if (scripted_dialogue(s, *script)) builtin_dialogue(s, Prompt::local, true);
    return;
  }
  send_text(s, "\r\nkorsim print server console\r\n\r\n");
  builtin_dialogue(s, settings.login ? Prompt::login : Prompt::local, false);
}

static int run(const SimCommon& common) {
  // A client that goes away ends its session, not the console.
  signal(SIGPIPE, SIG_IGN);
  static ConsoleScript script;
  if (!settings.script.empty() && load_script(settings.script.c_str(), script) < 0)
    return sim_bad_setup;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) {
    fprintf(stderr, "korsim: console socket: %s\n", strerror(errno));
    return sim_bad_setup;
  }
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(settings.port));
  inet_pton(AF_INET, common.addr, &a.sin_addr);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(lfd, 4) < 0) {
    fprintf(stderr, "korsim: console %s:%d: %s\n", common.addr, settings.port, strerror(errno));
    return sim_bad_setup;
  }
  sim_event(service_name, "listening on %s:%d", common.addr, settings.port);
  for (;;) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = accept(lfd, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fprintf(stderr, "korsim: console accept: %s\n", strerror(errno));
      return sim_bad_setup;
    }
    char who[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
    sim_event(service_name, "connected from %s:%d", who, ntohs(peer.sin_port));
    Session s;
    s.fd = fd;
    serve_session(s, settings.script.empty() ? nullptr : &script);
    close(fd);
    sim_event(service_name, "closed");
  }
}

const SimService console_service = {"console", &options, enabled, run};
