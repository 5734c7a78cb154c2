// Waiting for a child of one's own.
//
// A spooler or a shell may start a program with SIGCHLD ignored, and exec
// keeps that: the kernel then reaps the program's children itself, and
// waitpid() fails with ECHILD instead of giving their exit status. Whatever
// starts a child and waits for it puts the default action in place first and
// gives back the one it found once the child has been waited for.
#pragma once

#include <csignal>

// Sets SIGCHLD to its default action, so that a child started after it can
// be waited for (and starts with the default action itself); the action it
// had goes to *was.
void default_child_signal(struct sigaction* was);

// Puts back the action default_child_signal() took.
void restore_child_signal(const struct sigaction* was);
