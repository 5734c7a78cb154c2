// Host-name lookup of the sockets transport.
//
// The C library looks names up through the sources that the "hosts" line of
// /etc/nsswitch.conf names. It has two of them built in, "files" (/etc/hosts)
// and "dns" (/etc/resolv.conf); any other source (mdns4_minimal, myhostname,
// resolve, ldap, ...) is a module that it would load at run time, and a
// module loaded into a statically linked program must come from exactly the
// C library the program was linked with. The lookup therefore keeps to the
// built-in sources, in the order and with the status actions the line gives
// them.
#pragma once

#include <cstddef>

// The sources of the service list line (the text after "hosts:") that the C
// library has built in, each with the status actions ("[...]") that follow
// it, separated by one space, into out (room cap bytes, terminator
// included). 1: the line names another source too (out holds what is kept,
// possibly nothing); 0: it names no other source; -1: out has no room.
int builtin_host_sources(const char* line, char* out, std::size_t cap);
