// SPDX-License-Identifier: MIT
// guard.cpp: the process among other processes, which DOS never had to
// think of. Start-up of the platform, the lock that keeps two sorts out of
// one merge directory, the signals that end a sort early (they remove the
// run files this sort created and leave the input and target alone), and
// the limit of open files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"
#include "platform/guard.h"
#include "platform/platform.h"

mode_t dos_umask;

// Host paths of the run files created and not yet removed or placed. The
// list changes only with the signals blocked, so the handler always sees
// it whole.
static char **live_runs;
static size_t live_count;
static size_t live_room;

// The signals that end a sort early: every one whose default action ends
// the process and that a process may catch, taken from the system rather
// than from a list, up to SIGRTMAX (SIGPWR, SIGSTKFLT, SIGSYS and the
// real-time signals among them). Left out: those whose default does not end
// the process (SIGCHLD, SIGCONT, SIGURG, SIGWINCH and the stops); SIGPIPE,
// which is ignored, and SIGXFSZ, ignored so that a file-size limit shows
// as a failed write; the faults that a bad instruction raises (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT), whose core is worth more than
// a tidy end; and the signals below SIGRTMIN that the C library keeps for
// its threads.
static bool ends_the_process(int sig) {
  switch (sig) {
  case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
  case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
  case SIGPIPE: case SIGXFSZ:
  case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGABRT:
    return false;
  }
  return sig < 32 || sig >= SIGRTMIN;
}

static sigset_t make_stop_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig <= SIGRTMAX; sig++)
    if (ends_the_process(sig))
      sigaddset(&set, sig);
  return set;
}

// Made once, at its first use: the set does not change while the process runs.
static void block_stop_signals(int how, sigset_t *old) {
  static const sigset_t set = make_stop_set();
  sigprocmask(how, &set, old);
}

// The signal mask from before guard_hold.
static sigset_t held_mask;

void guard_hold() {
  block_stop_signals(SIG_BLOCK, &held_mask);
}

void guard_release() {
  sigprocmask(SIG_SETMASK, &held_mask, nullptr);
}

void guard_remember(const char *host) {
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  if (live_count == live_room) {
    size_t room = live_room == 0 ? 64 : 2 * live_room;
    char **grown = static_cast<char **>(std::realloc(live_runs, room * sizeof *grown));
    if (grown != nullptr) {
      live_runs = grown;
      live_room = room;
    }
  }
  if (live_count < live_room) {
    char *copy = strdup(host);
    if (copy != nullptr)
      live_runs[live_count++] = copy;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void guard_forget(const char *host) {
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  for (size_t k = 0; k < live_count; k++)
    if (std::strcmp(live_runs[k], host) == 0) {
      std::free(live_runs[k]);
      live_runs[k] = live_runs[--live_count];
      break;
    }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void guard_keep_file(const char *host) {
  guard_forget(host);
}

// Host paths of directories of the program's own that a stop signal
// removes once their files are gone (tolbrike-cluster's rank directory).
static constexpr int MOST_DIRS = 4;
static char *live_dirs[MOST_DIRS];

void guard_remember_dir(const char *host) {
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  for (char *&slot : live_dirs)
    if (slot == nullptr) {
      slot = strdup(host);
      break;
    }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void guard_forget_dir(const char *host) {
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  for (char *&slot : live_dirs)
    if (slot != nullptr && std::strcmp(slot, host) == 0) {
      std::free(slot);
      slot = nullptr;
    }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The same hold as the one around a file's making; nothing is made while
// a library starts its threads.
void guard_before_threads() {
  guard_hold();
}

void guard_after_threads() {
  guard_release();
}

// Removes this sort's run files and ends with 128 plus the signal, as a
// shell reports a command killed by it. Only async-signal-safe calls.
static volatile sig_atomic_t clear_line_fd = -1;
static const char *volatile clear_line_text = "";

void guard_clear_line_on_stop(int fd, const char *erase) {
  clear_line_fd = -1;
  if (erase != nullptr)
    clear_line_text = erase;
  clear_line_fd = fd;
}

// The front end's last word on a stop signal (the run account).
static void (*stop_last)(int sig, int status);

void guard_on_stop(void (*last)(int sig, int status)) {
  stop_last = last;
}

// The status of a placement whose outcome is decided, which a stop signal
// then ends the process with; -1 before.
static volatile sig_atomic_t placed_status = -1;

static void on_stop_signal(int sig) {
  int status = placed_status >= 0 ? placed_status : 128 + sig;
  for (size_t k = 0; k < live_count; k++)
    unlink(live_runs[k]);
  for (char *dir : live_dirs)
    if (dir != nullptr)
      rmdir(dir);
  if (clear_line_fd >= 0) {
    ssize_t ignored = write(clear_line_fd, clear_line_text, std::strlen(clear_line_text));
    (void)ignored;
  }
  if (stop_last != nullptr)
    stop_last(sig, status);
  _exit(status);
}

// A signal the sort was started with ignored stays ignored: under nohup a
// hangup must not stop it.
void guard_catch_signals() {
  struct sigaction action, before;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_stop_signal;
  sigfillset(&action.sa_mask);
  for (int sig = 1; sig <= SIGRTMAX; sig++)
    if (ends_the_process(sig) && sigaction(sig, nullptr, &before) == 0 &&
        before.sa_handler != SIG_IGN)
      sigaction(sig, &action, nullptr);
}

// The process's parent when it started: a job's launcher. Read by dos_init.
static pid_t first_parent;

// A launcher that dies (mpirun killed) leaves its processes running with
// nobody to stop them; each asks the kernel for SIGTERM when its parent
// goes, which removes its files as any stop signal does. A parent gone
// before the request was made is noticed by the change of parent.
void guard_end_with_parent() {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != first_parent)
    raise(SIGTERM);
}

// From here to the end of the process the stop signals wait: the result
// placement must not be cut off between its copy and its rename, nor
// after the rename, when the run files it would remove are gone.
void guard_hold_signals() {
  block_stop_signals(SIG_BLOCK, nullptr);
}

void guard_placed(int status) {
  placed_status = status;
  block_stop_signals(SIG_UNBLOCK, nullptr);
}

// The sort refuses to place its result: none of its run files is of use.
void guard_remove_runs() {
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  for (size_t k = 0; k < live_count; k++) {
    unlink(live_runs[k]);
    std::free(live_runs[k]);
  }
  live_count = 0;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// A stop asked for by a host program (tolbrike_cancel), from any thread
// or a signal handler: the sort ends at its next pass or merge step as a
// SIGINT would end it. A lock-free atomic, so that the asking is
// async-signal-safe.
static std::atomic<bool> stop_asked;
static_assert(std::atomic<bool>::is_always_lock_free, "a stop must be asked for without a lock");

void guard_ask_stop() {
  stop_asked.store(true, std::memory_order_relaxed);
}

int guard_stop_status() {
  return stop_asked.load(std::memory_order_relaxed) ? 128 + SIGINT : 0;
}

// The descriptor that holds the lock, -1 while none is held.
static int lock_fd = -1;

// Waits for and takes an exclusive lock on the merge directory. Two sorts
// there would write runs of the same names; the second waits for the first.
// The descriptor stays open, and the lock held, until the process ends, or
// until the process starts another sort (a test harness sorts many in one
// process), which gives up the lock of the one before rather than wait for
// it.
//
// A front end that holds the lock of a directory and sorts in it (each
// rank of tolbrike-cluster in its own) keeps that lock: given up for a
// moment, it would let another job in.
int guard_lock_directory(const char *dos_dir) {
  dos_forget_failure();
  char host[PATH_MAX];
  if (!host_path(dos_dir, host)) {
    set_error_text("its name cannot be resolved");
    return -1;
  }
  if (guard_lock_is_at(dos_dir))
    return 0;
  if (lock_fd >= 0)
    close(lock_fd);
  lock_fd = -1;
  int fd = open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    set_error_number(errno, host);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) {
      set_error_number(errno, host);
      close(fd);
      return -1;
    }
  lock_fd = fd;
  return 0;
}

void guard_end_sort() {
  if (lock_fd >= 0)
    close(lock_fd);
  lock_fd = -1;
  sigset_t old;
  block_stop_signals(SIG_BLOCK, &old);
  for (size_t k = 0; k < live_count; k++)
    std::free(live_runs[k]);
  live_count = 0;
  for (char *&slot : live_dirs) {
    std::free(slot);
    slot = nullptr;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  placed_status = -1;
}

void guard_forget_stop() {
  stop_asked.store(false, std::memory_order_relaxed);
}

int guard_locked_dir() {
  return lock_fd;
}

bool guard_lock_is_at(const char *dos_dir) {
  char host[PATH_MAX];
  struct stat locked, named;
  return lock_fd >= 0 && host_path(dos_dir, host) && fstat(lock_fd, &locked) == 0 &&
         stat(host, &named) == 0 && locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

// Descriptors kept free beyond those asked for: a directory listed while a
// name is mapped.
static constexpr int64_t SPARE_FILES = 1;

// Descriptors open now, counted in /proc/self/fd (less the one listing
// it), or, without /proc, by asking each below the limit.
static int64_t open_files(rlim_t limit) {
  int64_t count = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        count++;
    closedir(d);
    return count - 1;
  }
  rlim_t probe = limit == RLIM_INFINITY || limit > 65536 ? 65536 : limit;
  for (rlim_t fd = 0; fd < probe; fd++)
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1)
      count++;
  return count;
}

// A merge of 16 runs needs 17 files open at once; a soft limit that would
// stop it, after every pass had been written, is raised now, or the sort
// is refused now.
int64_t guard_reserve_files(int64_t count) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  int64_t want = open_files(limit.rlim_cur) + count + SPARE_FILES;
  if (limit.rlim_cur == RLIM_INFINITY || static_cast<int64_t>(limit.rlim_cur) >= want)
    return 0;
  if (limit.rlim_max != RLIM_INFINITY && static_cast<int64_t>(limit.rlim_max) < want)
    return static_cast<int64_t>(limit.rlim_max);
  limit.rlim_cur = static_cast<rlim_t>(want);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return static_cast<int64_t>(limit.rlim_max);
  return 0;
}

// A file-size limit (ulimit -f) must show as a failed write, not kill the
// process with its records in a half-written run; and a reader of the
// messages that went away must not change the status or cut the placement
// short.
bool dos_init(int *argc, char ***argv) {
  // Every thread that takes memory of the heap would otherwise have the C
  // library reserve an arena of its own, 64 MB of address space that
  // ulimit -v counts against the plan. The sort's threads are handed what
  // they use before they start; the few calls left share the one arena.
  mallopt(M_ARENA_MAX, 1);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  dos_umask = umask(0);
  umask(dos_umask);
  first_parent = getppid();
  set_thread_stacks();
  return dos_take_memory_arg(argc, argv);
}

// The umask without setting it: from the kernel's status of the process,
// or, on a kernel that does not give it, 022, the usual one. Setting it
// and back would race with the host's own threads creating files.
void dos_init_library() {
  dos_umask = 022;
  if (FILE *f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned mask = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        dos_umask = static_cast<mode_t>(mask);
        break;
      }
    std::fclose(f);
  }
  first_parent = getppid();
}
