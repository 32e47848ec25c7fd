// What the system offers where the code has a way of its own for systems
// without it: each OSTREL_HAS_ name is 1 where the facility is used and 0
// where its fallback runs instead. Linux has them all. OSTREL_PORTABLE (the
// build option of that name) turns them all off on Linux too, so that the
// fallbacks other systems depend on are built and tested here.
//
// Code that calls an interface only one system has (the dynamic loader's
// path on macOS, a file under /proc with nothing in its place elsewhere)
// still asks for that system by name.
#pragma once

#if defined(__linux__) && !defined(OSTREL_PORTABLE)
#define OSTREL_LINUX_FACILITIES 1
#else
#define OSTREL_LINUX_FACILITIES 0
#endif

// epoll: a readiness set that costs what is ready; else poll.
#define OSTREL_HAS_EPOLL OSTREL_LINUX_FACILITIES
// eventfd to wake the loop; else a pipe.
#define OSTREL_HAS_EVENTFD OSTREL_LINUX_FACILITIES
// Process descriptors: pidfd_open, waitid(P_PIDFD), pidfd_send_signal;
// else a waiter thread per child and process numbers.
#define OSTREL_HAS_PIDFD OSTREL_LINUX_FACILITIES
// memfd_create: memory files with no name, sealed against resizing; else
// POSIX shared memory unlinked at once (and, for the state an upgrade
// hands over, a file in the data folder removed at once).
#define OSTREL_HAS_MEMFD OSTREL_LINUX_FACILITIES
// A child subreaper: the children of a service that died come to its
// keeper, which collects them and keeps their status; else they go to
// init, whose collection of them is seen but not their status.
#define OSTREL_HAS_SUBREAPER OSTREL_LINUX_FACILITIES
// /proc/self/task/N/children lists this process's children; else ended
// ones are found by waiting on any child.
#define OSTREL_HAS_PROC_CHILDREN OSTREL_LINUX_FACILITIES
// /proc/self/exe opens the running image whatever became of its file; else
// the path it was started by.
#define OSTREL_HAS_PROC_SELF_EXE OSTREL_LINUX_FACILITIES
// fexecve runs a program from its descriptor; else its name in /dev/fd.
#define OSTREL_HAS_FEXECVE OSTREL_LINUX_FACILITIES
// close_range closes every descriptor above one at once; else each in turn.
#define OSTREL_HAS_CLOSE_RANGE OSTREL_LINUX_FACILITIES
// Descriptors made close-on-exec as they are made (pipe2, SOCK_CLOEXEC,
// accept4, O_CLOEXEC on posix_openpt, MSG_CMSG_CLOEXEC); else fcntl right
// after.
#define OSTREL_HAS_ATOMIC_CLOEXEC OSTREL_LINUX_FACILITIES
// Unix socket pairs that keep message bounds and tell the end of the other
// side (SOCK_SEQPACKET); else datagram pairs.
#define OSTREL_HAS_SEQPACKET OSTREL_LINUX_FACILITIES
// The kernel attaches the sender's process id to each message on a Unix
// socket (SO_PASSCRED); else the sender is unknown.
#define OSTREL_HAS_PASSCRED OSTREL_LINUX_FACILITIES
// getrandom; else arc4random_buf.
#define OSTREL_HAS_GETRANDOM OSTREL_LINUX_FACILITIES

// posix_spawn that makes a new process session and closes inherited
// descriptors (glibc 2.34), so that a session's child starts without a fork
// of the host; else fork and exec.
#if OSTREL_LINUX_FACILITIES && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define OSTREL_HAS_SPAWN_SESSION 1
#else
#define OSTREL_HAS_SPAWN_SESSION 0
#endif
