// Host-name lookup of the sockets transport.
//
// The C library looks names up through the sources that the "hosts" line of
// /etc/nsswitch.conf names. It has two of them built in, "files" (/etc/hosts)
// and "dns" (/etc/resolv.conf); any other source (mdns4_minimal, myhostname,
// resolve, ldap, ...) is a module that it would load at run time, and a
// module loaded into a statically linked program must come from exactly the
// C library the program was linked with. The lookup therefore first keeps
// to the built-in sources, in the order and with the status actions the line
// gives them; a name they do not find, where the line names other sources
// too, is asked of the host's own lookup program (getent), which is linked
// with the host's C library and so may load every source the line names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The sources of the service list line (the text after "hosts:") that the C
// library has built in, each with the status actions ("[...]") that follow
// it, separated by one space, into out (room cap bytes, terminator
// included). 1: the line names another source too (out holds what is kept,
// possibly nothing); 0: it names no other source; -1: out has no room.
int builtin_host_sources(const char* line, char* out, std::size_t cap);

// The sources of the "hosts" line that the C library takes from the
// name-service configuration conf (of several, the last; the database name
// ends at a blank or ":", and a "#" after it is a source's text like any
// other), kept as builtin_host_sources() keeps them. 1, 0 or -1 as there;
// 0 with out empty when no line is the hosts line. A line too long to read
// whole counts as "files dns" and another source.
int configured_host_sources(FILE* conf, char* out, std::size_t cap);

// Asks the lookup program at tool ("getent ahostsv4 -- name", run without a
// shell, nothing but its standard output kept) for name's first Internet
// address. 0 with it (network order) in *addr; -1 when the program cannot be
// run, fails or gives no address. (getent asks for addresses of the families
// the host has configured beyond its loopback interface only.)
int lookup_by_tool(const char* tool, const char* name, uint32_t* addr);
