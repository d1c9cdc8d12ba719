// SPDX-License-Identifier: MIT
// output.h: the companions' standard output, checked at the end of the
// process. A help, a version, a verdict or a plan written to a full disk
// must not end with status 0: a script would take what it never got.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The program's name for its message, and the status a failed output ends
// with: each companion's status for trouble.
inline const char *output_program;
inline int output_failed_status;

// Run at exit: the last of standard output is written now, and a write
// that failed on the way, or fails now, ends the process with the status
// of trouble after one line on standard error, as the GNU tools do.
inline void check_output_at_exit() {
  bool failed = std::ferror(stdout) != 0;
  errno = 0;
  failed |= std::fclose(stdout) != 0;
  if (!failed)
    return;
  int error = errno;
  std::fprintf(stderr, "%s: write error%s%s\n", output_program, error != 0 ? ": " : "",
               error != 0 ? std::strerror(error) : "");
  _exit(output_failed_status);
}

// From here on, the end of the process checks standard output.
inline void check_output_on_exit(const char *program, int status) {
  output_program = program;
  output_failed_status = status;
  std::atexit(check_output_at_exit);
}
