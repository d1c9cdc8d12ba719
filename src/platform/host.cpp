// SPDX-License-Identifier: MIT
// host.cpp: the process of a host program that calls the sort as a
// library, as the call finds it and as it leaves it. The program may set
// what it likes for itself (dos_init); a library may not: what the sort
// must change for its length (SIGPIPE and SIGXFSZ held back on the calling
// thread, whose mask its own threads inherit; the soft limit of open
// files) is put back before the call returns, and a SIGPIPE or SIGXFSZ
// that a write of the sort raised is taken, not left pending for the host.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <ctime>
#include <initializer_list>

#include "platform/dos.h"

// The calling thread's mask and pending signals before the call, and the
// limit of open files; one call at a time.
static sigset_t mask_before;
static sigset_t pending_before;
static struct rlimit files_before;
static bool files_known;

static sigset_t write_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  return set;
}

void dos_enter_host_call() {
  sigset_t writes = write_signals();
  pthread_sigmask(SIG_BLOCK, &writes, &mask_before);
  sigpending(&pending_before);
  files_known = getrlimit(RLIMIT_NOFILE, &files_before) == 0;
  dos_init_library();
}

void dos_leave_host_call() {
  if (files_known) {
    struct rlimit now;
    if (getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur != files_before.rlim_cur)
      setrlimit(RLIMIT_NOFILE, &files_before);
  }
  // A write past a file-size limit or into a closed pipe raised its signal
  // at this thread; it goes with the call. One that was pending before the
  // call is the host's and stays.
  sigset_t pending;
  sigpending(&pending);
  const struct timespec now = {0, 0};
  for (int sig : {SIGPIPE, SIGXFSZ})
    if (sigismember(&pending, sig) == 1 && sigismember(&pending_before, sig) != 1) {
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
  pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}
