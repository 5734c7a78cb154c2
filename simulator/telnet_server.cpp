// The console's telnet server side: option answers and command removal.
#include "simulator/telnet_server.h"

#include <cstring>

namespace {

// TelnetServer keeps this as a plain int whose initial 0 is data, so a fresh connection starts
// outside any command.
enum State { data, after_iac, option_code, sub, sub_iac };
// off is 0, so the zeroed us and him tables start with every option off. asked means an offer or
// request went out and its answer is still due.
enum Side : unsigned char { off = 0, on = 1, asked = 2 };

bool console_does(unsigned char option) { return option == telnet::echo || option == telnet::sga; }
bool client_may(unsigned char option) { return option == telnet::ttype; }

void answer(TelnetReply& reply, unsigned char verb, unsigned char option) {
  reply.bytes[0] = static_cast<char>(telnet::iac);
  reply.bytes[1] = static_cast<char>(verb);
  reply.bytes[2] = static_cast<char>(option);
  reply.len = 3;
}

// One side of one option asked to go on (DO, WILL) or off (DONT, WONT).
// yes and no are the verbs this side answers with.
void negotiate(unsigned char& side, bool wanted, bool allowed, unsigned char yes, unsigned char no,
               unsigned char option, TelnetReply& reply) {
  if (wanted) {
    if (side == on) return;
    // The client's DO or WILL here is itself the answer, so it gets no reply. After the opening,
    // DO ECHO moves us[1] from asked to on silently; a second DO ECHO finds it on and returns.
    if (side == asked) {
      side = on;  // the answer to our own offer
    } else if (allowed) {
      side = on;
      answer(reply, yes, option);
    } else {
      answer(reply, no, option);
    }
  } else {
    // Only leaving on is confirmed; a repeated DONT or WONT then finds off and stays silent.
    if (side == on) answer(reply, no, option);
    side = off;  // a refusal of an offer is not answered
  }
}

}  // namespace

std::size_t telnet_open(TelnetServer& t, char* out, std::size_t room) {
  static const unsigned char opening[] = {
      telnet::iac, telnet::will, telnet::echo,  telnet::iac, telnet::will, telnet::sga,
      telnet::iac, telnet::do_,  telnet::ttype, telnet::iac, telnet::sb,   telnet::ttype,
      1,           telnet::iac,  telnet::se};  // 1: "send your terminal type"
  // Checked before the reset, so a buffer that is too small leaves t as it was.
  if (room < sizeof opening) return 0;
  t = TelnetServer{};
  t.us[telnet::echo] = asked;
  t.us[telnet::sga] = asked;
  t.him[telnet::ttype] = asked;
  memcpy(out, opening, sizeof opening);
  return sizeof opening;
}

int telnet_take(TelnetServer& t, unsigned char byte, TelnetReply& reply) {
  reply.len = 0;
  switch (t.state) {
    case data:
      if (byte != telnet::iac) return byte;
      t.state = after_iac;
      return telnet_command;
    case after_iac:
      // Two-byte commands end here; the tests below move on only for SB and the four option verbs.
      t.state = data;
      if (byte == telnet::iac) return byte;
      if (byte == telnet::sb) t.state = sub;
      // IAC (255) has already returned, so this catches 251 to 254: WILL, WONT, DO and DONT.
      if (byte >= telnet::will) {
        t.verb = byte;
        t.state = option_code;
      }
      if (byte == telnet::ec) return telnet_erase_char;
      if (byte == telnet::el) return telnet_erase_line;
      return telnet_command;
    case option_code:
      t.state = data;
      switch (t.verb) {
        case telnet::do_:
        case telnet::dont:
          // DO and DONT concern the console's side, WILL and WONT the client's, hence the separate
          // tables and reply verbs.
          negotiate(t.us[byte], t.verb == telnet::do_, console_does(byte), telnet::will,
                    telnet::wont, byte, reply);
          break;
        default:
          negotiate(t.him[byte], t.verb == telnet::will, client_may(byte), telnet::do_,
                    telnet::dont, byte, reply);
          break;
      }
      return telnet_command;
    case sub:
      if (byte == telnet::iac) t.state = sub_iac;
      return telnet_command;
    default:  // sub_iac
      // Only IAC SE ends the block; a doubled IAC inside it goes back to sub.
      t.state = byte == telnet::se ? data : sub;
      return telnet_command;
  }
}

TelnetEcho telnet_echo(const TelnetServer& t) {
  switch (t.us[telnet::echo]) {
    case on:
      return TelnetEcho::typing;
    case off:
      return TelnetEcho::none;
    default:
      return TelnetEcho::lines;
  }
}
