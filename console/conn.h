// What each transport build of the console client brings: its name, how it
// reads a server address and how it connects. One source per transport.
#pragma once

#include "common/usage.h"

// The build's name, revision and usage line; its details are the option
// lines every build shares (console_option_usage, session.cpp).
extern const UsageText console_usage;
extern const char console_option_usage[];

// Reads the server argument into cs.servr (address only, port untouched).
// 0: done; -1: not an address this build can reach.
int set_server(const char* text);

// Connects cs.skw to cs.servr; writes its own messages.
// 0: connected; -1: no endpoint (exit 2); -2: no connection (exit 3).
int connect_server();

// Transport-interface build only: four dotted decimal numbers as an address
// in network byte order, or all ones (-1) for any other text.
unsigned qen_inet_addr(const char* text);
