// SPDX-License-Identifier: MIT
// threads.cpp: starting a thread of the program's. Every thread but the
// main one starts with every signal but the faults blocked, so that a
// stop signal always reaches the main thread, which alone removes the
// sort's files and ends the process; a thread that could take it would
// end the process in the middle of its own work. Every thread has a stack of one fixed size,
// whatever the stack limit.
#include <pthread.h>
#include <signal.h>

#include "platform/dos.h"
#include "platform/platform.h"
#include "tuning.h"

// The default attributes of new threads (glibc's, which std::thread and
// the libraries' threads use) get the fixed stack size; where that cannot
// be set, the system's default stays.
void set_thread_stacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return;
  if (pthread_attr_setstacksize(&attr, static_cast<size_t>(THREAD_STACK_BYTES)) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

bool dos_start_thread(std::thread &thread, const std::function<void()> &work) {
  sigset_t all, before;
  sigfillset(&all);
  // A fault is the thread's own and cannot wait: the kernel ends the
  // process on one that is blocked. SIGBUS is how a mapped input that
  // shrank shows, and its handler must run on the thread that touched it.
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  bool started = true;
  try {
    thread = std::thread(work);
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}
