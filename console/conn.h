// What each transport build of the console client brings: its name, how it
// reads a server address and how it connects. One source per transport.
#pragma once

// First line of the usage text, a printf format taking the program's name.
extern const char usage_first_line[];

// Reads the server argument into cs.servr (address only, port untouched).
// 0: done; -1: not an address this build can reach.
int set_server(const char* text);

// Connects cs.skw to cs.servr; writes its own messages.
// 0: connected; -1: no endpoint (exit 2); -2: no connection (exit 3).
int connect_server();

// Transport-interface build only: four dotted decimal numbers as an address
// in network byte order, or all ones (-1) for any other text.
unsigned qen_inet_addr(const char* text);
