// SPDX-License-Identifier: MIT
// threads.cpp: starting a thread of the program's. Every thread but the
// main one starts with every signal but the faults blocked, so that a
// stop signal always reaches the main thread, which alone removes the
// sort's files and ends the process; a thread that could take it would
// end the process in the middle of its own work. The program's threads ask
// for the stack they were measured to need, whatever the stack limit; the
// threads that libraries start get a fixed default.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/dos.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tuning.h"

// The system's name of a thread fits the room dos_thread keeps for it.
static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "pthread_t does not fit dos_thread::id");

// The default attributes of new threads (glibc's, which the libraries'
// threads use, Open MPI's among them) get a fixed stack size, so that none
// takes the stack limit's 8 MiB; where that cannot be set, the system's
// default stays.
void set_thread_stacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return;
  if (pthread_attr_setstacksize(&attr, static_cast<size_t>(LIBRARY_STACK_BYTES)) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

// Why the last thread that could not be started was refused: an errno.
static int refused_error = EAGAIN;

const char *dos_thread_error() {
  return std::strerror(refused_error);
}

// The thread's first function: runs the work it was given, which the
// thread that waits for it frees. A thread that freed memory itself would
// have the C library reserve an arena of its own, 64 MB of address space
// that ulimit -v counts.
static void *run_work(void *given) {
  auto *work = static_cast<std::function<void()> *>(given);
  (*work)();
  return nullptr;
}

bool dos_start_thread(dos_thread *thread, const std::function<void()> &work) {
  *thread = dos_thread{};
  auto *owned = new (std::nothrow) std::function<void()>(work);
  pthread_attr_t attr;
  if (owned == nullptr || pthread_attr_init(&attr) != 0) {
    delete owned;
    refused_error = ENOMEM;
    return false;
  }
  pthread_attr_setstacksize(&attr, static_cast<size_t>(THREAD_STACK_BYTES));
  sigset_t all, before;
  sigfillset(&all);
  // A fault is the thread's own and cannot wait: the kernel ends the
  // process on one that is blocked. SIGBUS is how a mapped input that
  // shrank shows, and its handler must run on the thread that touched it.
  for (int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  pthread_t id;
  // Under a data limit (ulimit -d) the stack cannot be had (EAGAIN), and
  // under a limit of processes (ulimit -u) not the thread itself.
  int error = pthread_create(&id, &attr, run_work, owned);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0) {
    delete owned;
    refused_error = error;
    return false;
  }
  std::memcpy(&thread->id, &id, sizeof id);
  thread->work = owned;
  thread->started = true;
  return true;
}

void dos_join_thread(dos_thread *thread) {
  if (!thread->started)
    return;
  pthread_t id;
  std::memcpy(&id, &thread->id, sizeof id);
  pthread_join(id, nullptr);
  delete static_cast<std::function<void()> *>(thread->work);
  thread->work = nullptr;
  thread->started = false;
}
