// SPDX-License-Identifier: MIT
// mapped.cpp: the input mapped read-only into memory, so that the sort can
// order its records where the page cache already holds them instead of
// copying them into blocks of its own. A file that shrinks while it is
// mapped makes the kernel raise SIGBUS at the first touch of a page past
// its new end; the handler here puts zeros in place of the lost pages and
// notes the loss, and the sort, which checks for it after each pass, ends
// as it does for any input that changed while it was sorted.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/dos.h"

// The mapping, from dos_map_input to dos_unmap_input: its first byte and
// its length. The handler reads them, so they are set before it is put in
// place and cleared after it is taken away.
static unsigned char *volatile mapped_base;
static volatile size_t mapped_bytes;
// The mapped file's descriptor, for its length now, and the page size.
static volatile int mapped_fd = -1;
static size_t mapped_page;
// Set by the handler once a page of the mapping was found gone.
static volatile sig_atomic_t mapped_lost;
// What SIGBUS did before the mapping.
static struct sigaction bus_before;

// A fault inside the mapping is a page the file no longer has (or one the
// disk could not give): from the file's new end, or from that page, to the
// end of the mapping, zeros take the place of the file, so the touch that
// faulted and every later one reads them, and the loss is noted. mmap is
// a plain system call on Linux and safe here, though POSIX does not list
// it. Any other SIGBUS, a fault of the program or one sent by another
// process, gets the old action back and is raised again, to end the
// process as it would have.
static void on_bus(int, siginfo_t *info, void *) {
  int saved = errno;
  unsigned char *at = static_cast<unsigned char *>(info->si_addr);
  unsigned char *base = mapped_base;
  size_t bytes = mapped_bytes;
  if (info->si_code > 0 && base != nullptr && at >= base && at < base + bytes) {
    size_t page = mapped_page;
    unsigned char *from = base + (static_cast<size_t>(at - base) / page) * page;
    struct stat st;
    if (fstat(mapped_fd, &st) == 0 && st.st_size >= 0 &&
        static_cast<size_t>(st.st_size) < static_cast<size_t>(from - base))
      from = base + (static_cast<size_t>(st.st_size) + page - 1) / page * page;
    void *zeros = mmap(from, static_cast<size_t>(base + bytes - from), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      mapped_lost = 1;
      errno = saved;
      return;
    }
  }
  sigaction(SIGBUS, &bus_before, nullptr);
  raise(SIGBUS);
  errno = saved;
}

const unsigned char *dos_map_input(FILE *f, int64_t bytes) {
  if (bytes <= 0 || static_cast<uint64_t>(bytes) > SIZE_MAX)
    return nullptr;
  void *base = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fileno(f), 0);
  if (base == MAP_FAILED)
    return nullptr;
  mapped_base = static_cast<unsigned char *>(base);
  mapped_bytes = static_cast<size_t>(bytes);
  mapped_fd = fileno(f);
  mapped_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_lost = 0;
  struct sigaction bus{};
  bus.sa_sigaction = on_bus;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  if (sigaction(SIGBUS, &bus, &bus_before) != 0) {
    munmap(base, static_cast<size_t>(bytes));
    mapped_base = nullptr;
    mapped_bytes = 0;
    mapped_fd = -1;
    return nullptr;
  }
  return mapped_base;
}

void dos_advise_input(int64_t offset, int64_t bytes) {
  if (mapped_base == nullptr || bytes <= 0)
    return;
  size_t from = static_cast<size_t>(offset) / mapped_page * mapped_page;
  madvise(mapped_base + from, static_cast<size_t>(offset + bytes) - from, MADV_WILLNEED);
}

bool dos_input_lost() {
  return mapped_lost != 0;
}

void dos_unmap_input() {
  if (mapped_base == nullptr)
    return;
  unsigned char *base = mapped_base;
  size_t bytes = mapped_bytes;
  sigaction(SIGBUS, &bus_before, nullptr);
  mapped_base = nullptr;
  mapped_bytes = 0;
  mapped_fd = -1;
  munmap(base, bytes);
}
