// SPDX-License-Identifier: MIT
// threads.h: the threads of the program's own (threads.cpp): started with
// their signals blocked and a fixed stack, and waited for.
#ifndef DOS_THREADS_H
#define DOS_THREADS_H

#include <cstdint>
#include <functional>

// A thread of the program's own: started by dos_start_thread, waited for
// by dos_join_thread.
struct dos_thread {
  uint64_t id;   // the system's name of the thread, while started
  void *work;    // the work it was given, freed once it is waited for
  bool started;  // started and not yet waited for
};
// Starts work on a thread of its own, with a stack of THREAD_STACK_BYTES
// and every signal blocked but the faults a touch of memory raises:
// signals are the main thread's. False when no thread can be had (a data
// limit leaves no room for its stack, a limit of processes no room for
// it); dos_thread_error then says why. dos_join_thread waits for a thread
// that was started, and does nothing for one that was not.
bool dos_start_thread(dos_thread *thread, const std::function<void()> &work);
void dos_join_thread(dos_thread *thread);
const char *dos_thread_error();

#endif
