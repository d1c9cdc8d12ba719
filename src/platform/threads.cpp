// threads.cpp: starting a thread of the program's. Every thread but the
// main one starts with every signal blocked, so that a stop signal always
// reaches the main thread, which alone removes the sort's files and ends
// the process; a thread that could take it would end the process in the
// middle of its own work.
#include <pthread.h>
#include <signal.h>

#include "platform/dos.h"

bool dos_start_thread(std::thread &thread, const std::function<void()> &work) {
  sigset_t all, before;
  sigfillset(&all);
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
