// SPDX-License-Identifier: MIT
// terminal.cpp: the standard streams: the terminal of standard error,
// where the progress line is drawn (whether there is one, how wide it is,
// writes to it that never wait), and standard output silenced for a while.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/dos.h"

static_assert(DOS_STANDARD_ERROR == STDERR_FILENO, "standard error is descriptor 2");

bool dos_stderr_is_terminal() {
  return isatty(STDERR_FILENO) == 1;
}

int dos_terminal_columns(int fd) {
  struct winsize size;
  if (ioctl(fd, TIOCGWINSZ, &size) == 0)
    return size.ws_col;
  return 0;
}

void dos_put_text(int fd, const char *text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t wrote = write(fd, text, length);
    if (wrote <= 0)
      return;
    text += wrote;
    length -= static_cast<size_t>(wrote);
  }
}

// A rank other than the first reads the command line as the first does,
// and must not print its messages a second time: its standard output goes
// to /dev/null for the while, and comes back.
int dos_silence_stdout() {
  std::fflush(stdout);
  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  return saved;
}

void dos_restore_stdout(int saved) {
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
}
