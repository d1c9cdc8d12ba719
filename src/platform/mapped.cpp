// SPDX-License-Identifier: MIT
// mapped.cpp: files mapped read-only into memory: the input, so that the
// sort can order its records where the page cache already holds them
// instead of copying them into blocks of its own, and the runs of a merge
// step, which it reads where they lie. A file that shrinks while it is
// mapped makes the kernel raise SIGBUS at the first touch of a page past
// its new end; the handler here puts zeros in place of the lost pages and
// notes the loss, and the sort, which checks for it after each pass and
// each merge step, ends as it does for an input that changed or a run that
// could not be read.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/dos.h"
#include "platform/platform.h"
#include "tolbrike/design.h"

// One mapping: its first byte, its length, the mapped file's descriptor
// (for its length now) and whether a page of it was found gone. The
// handler reads them, so a slot is filled before it is marked in use and
// emptied after the mapping is taken away.
struct mapping {
  unsigned char *volatile base;
  volatile size_t bytes;
  volatile int fd;
  volatile sig_atomic_t lost;
};

// Slot 0 is the input's; the others the runs of one merge step.
static constexpr int MOST_MAPPINGS = 1 + MAX_FAN_IN;
static mapping mappings[MOST_MAPPINGS];
// Mappings in use, and the page size.
static int mapped_count;
static size_t mapped_page;
// What SIGBUS did before the first mapping.
static struct sigaction bus_before;

// A fault inside a mapping is a page the file no longer has (or one the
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
  for (mapping &m : mappings) {
    unsigned char *base = m.base;
    size_t bytes = m.bytes;
    if (info->si_code <= 0 || base == nullptr || at < base || at >= base + bytes)
      continue;
    size_t page = mapped_page;
    unsigned char *from = base + (static_cast<size_t>(at - base) / page) * page;
    struct stat st;
    if (m.fd >= 0 && fstat(m.fd, &st) == 0 && st.st_size >= 0 &&
        static_cast<size_t>(st.st_size) < static_cast<size_t>(from - base))
      from = base + (static_cast<size_t>(st.st_size) + page - 1) / page * page;
    void *zeros = mmap(from, static_cast<size_t>(base + bytes - from), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      m.lost = 1;
      errno = saved;
      return;
    }
    break;
  }
  sigaction(SIGBUS, &bus_before, nullptr);
  raise(SIGBUS);
  errno = saved;
}

// Maps `bytes` of f into slot `slot`; nullptr where it cannot be.
static const unsigned char *map_into(int slot, FILE *f, int64_t bytes) {
  if (bytes <= 0 || static_cast<uint64_t>(bytes) > SIZE_MAX || mappings[slot].base != nullptr)
    return nullptr;
  void *base = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ, MAP_SHARED, fileno(f), 0);
  if (base == MAP_FAILED)
    return nullptr;
  if (mapped_count == 0) {
    mapped_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    struct sigaction bus{};
    bus.sa_sigaction = on_bus;
    bus.sa_flags = SA_SIGINFO;
    sigemptyset(&bus.sa_mask);
    if (sigaction(SIGBUS, &bus, &bus_before) != 0) {
      munmap(base, static_cast<size_t>(bytes));
      return nullptr;
    }
  }
  mapping &m = mappings[slot];
  m.bytes = static_cast<size_t>(bytes);
  m.fd = fileno(f);
  m.lost = 0;
  m.base = static_cast<unsigned char *>(base);
  mapped_count++;
  return m.base;
}

static void unmap_slot(int slot) {
  mapping &m = mappings[slot];
  if (m.base == nullptr)
    return;
  unsigned char *base = m.base;
  size_t bytes = m.bytes;
  m.base = nullptr;
  m.bytes = 0;
  m.fd = -1;
  if (--mapped_count == 0)
    sigaction(SIGBUS, &bus_before, nullptr);
  munmap(base, bytes);
}

const unsigned char *dos_map_input(FILE *f, int64_t bytes) {
  return map_into(0, f, bytes);
}

void dos_advise_input(int64_t offset, int64_t bytes) {
  mapping &m = mappings[0];
  if (m.base == nullptr || bytes <= 0)
    return;
  size_t from = static_cast<size_t>(offset) / mapped_page * mapped_page;
  madvise(m.base + from, static_cast<size_t>(offset + bytes) - from, MADV_WILLNEED);
}

// A stretch of the input the passes are done with, whose run was written:
// where pages are let go, it leaves the mapping and the cache.
void dos_input_done(int64_t offset, int64_t bytes) {
  mapping &m = mappings[0];
  if (!pages_behind() || m.base == nullptr || bytes <= 0)
    return;
  size_t from = (static_cast<size_t>(offset) + mapped_page - 1) / mapped_page * mapped_page;
  size_t length = m.bytes;
  size_t to = std::min(static_cast<size_t>(offset + bytes), length) / mapped_page * mapped_page;
  if (to <= from)
    return;
  madvise(m.base + from, to - from, MADV_DONTNEED);
  if (m.fd >= 0)
    posix_fadvise(m.fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

bool dos_input_lost() {
  return mappings[0].lost != 0;
}

// The input's descriptor is closed with its stream after the passes,
// while its records may still be read where they lie.
void dos_input_closing() {
  mappings[0].fd = -1;
}

void dos_unmap_input() {
  unmap_slot(0);
}

// The runs of a step are read front to back, each thread its stretch of
// each: the kernel reads ahead of every stretch.
const unsigned char *dos_map_run(FILE *f, int64_t bytes) {
  for (int slot = 1; slot < MOST_MAPPINGS; slot++)
    if (mappings[slot].base == nullptr) {
      const unsigned char *base = map_into(slot, f, bytes);
      if (base != nullptr)
        madvise(const_cast<unsigned char *>(base), static_cast<size_t>(bytes), MADV_SEQUENTIAL);
      return base;
    }
  return nullptr;
}

bool dos_runs_lost() {
  for (int slot = 1; slot < MOST_MAPPINGS; slot++)
    if (mappings[slot].base != nullptr && mappings[slot].lost != 0)
      return true;
  return false;
}

void dos_unmap_runs() {
  for (int slot = 1; slot < MOST_MAPPINGS; slot++)
    unmap_slot(slot);
}
