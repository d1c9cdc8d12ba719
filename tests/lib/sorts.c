/* SPDX-License-Identifier: MIT */
/* sorts.c: a host program of the library, built against an installed
   prefix. In one process: a sort in place on keys, a refused one (a
   missing input), a sort into a target with a merge directory, a job that
   is not valid, and, with CANCEL set, a sort cancelled from another
   thread once its second run is written. Each prints nothing of its own:
   the caller checks that standard output and standard error stay empty,
   and that the process is as it was (signal actions and mask, umask,
   limit of open files). Usage: sorts DIR, with DIR/in.dat of 100-byte
   records and DIR/big.dat for the cancelled sort. Exit status 0, or the
   number of the first check that failed. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <tolbrike.h>

static char message[8192];
static char account[16384];
static char path[3][4096];

static void failed(int check, const char *what) {
  FILE *log = fopen("sorts.log", "a");
  if (log != NULL) {
    fprintf(log, "check %d failed: %s\nmessage: [%s]\naccount: [%s]\n", check, what, message, account);
    fclose(log);
  }
  _exit(check);
}

/* The process as a host sees it, before and after the calls. */
struct process_state {
  struct sigaction pipe, xfsz, bus, intr;
  sigset_t mask;
  mode_t umask;
  struct rlimit files;
};

static void note_state(struct process_state *s) {
  memset(s, 0, sizeof *s);
  sigaction(SIGPIPE, NULL, &s->pipe);
  sigaction(SIGXFSZ, NULL, &s->xfsz);
  sigaction(SIGBUS, NULL, &s->bus);
  sigaction(SIGINT, NULL, &s->intr);
  pthread_sigmask(SIG_SETMASK, NULL, &s->mask);
  s->umask = umask(022);
  umask(s->umask);
  getrlimit(RLIMIT_NOFILE, &s->files);
}

static int same_state(const struct process_state *a, const struct process_state *b) {
  for (int sig = 1; sig < 32; sig++)
    if (sigismember(&a->mask, sig) != sigismember(&b->mask, sig))
      return 0;
  return a->pipe.sa_handler == b->pipe.sa_handler && a->xfsz.sa_handler == b->xfsz.sa_handler &&
         a->bus.sa_handler == b->bus.sa_handler && a->intr.sa_handler == b->intr.sa_handler &&
         a->umask == b->umask && a->files.rlim_cur == b->files.rlim_cur;
}

static const char *dir;

/* Waits for the cancelled sort's second run, then cancels it. */
static void *cancel_later(void *unused) {
  (void)unused;
  char run[4200];
  snprintf(run, sizeof run, "%s/runs/TOLBRIKE.001", dir);
  struct timespec pause = {0, 1000000};
  for (int tries = 0; tries < 600000; tries++) {
    if (access(run, F_OK) == 0)
      break;
    nanosleep(&pause, NULL);
  }
  tolbrike_cancel();
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 100;
  dir = argv[1];
  struct process_state before, after;
  umask(027);
  note_state(&before);

  /* 1: in place, on a descending key and an ascending one. */
  struct tolbrike_key keys[2] = {{0, 10, 1}, {10, 5, 0}};
  struct tolbrike_job job;
  memset(&job, 0, sizeof job);
  snprintf(path[0], sizeof path[0], "%s/in.dat", dir);
  job.input = path[0];
  job.record_length = 100;
  job.keys = keys;
  job.key_count = 2;
  job.account = account;
  job.account_size = sizeof account;
  if (tolbrike_sort(&job, message, sizeof message) != 0)
    failed(1, "the sort in place");
  if (message[0] != '\0' || strstr(account, "\"status\":0,") == NULL || strstr(account, "\"records\":2000,") == NULL)
    failed(2, "the account of the sort in place");

  /* 2: a missing input, refused with 3 and the program's message. */
  snprintf(path[1], sizeof path[1], "%s/missing.dat", dir);
  job.input = path[1];
  job.size = sizeof job;
  if (tolbrike_sort(&job, message, sizeof message) != 3)
    failed(3, "the missing input");
  char want[8192];
  snprintf(want, sizeof want, "Cannot open input file.\ntolbrike: %s: No such file or directory\n", path[1]);
  if (strcmp(message, want) != 0 || strstr(account, "\"status\":3,") == NULL)
    failed(4, "the missing input's message");

  /* 3: into a target, the runs in a merge directory, on three threads. */
  snprintf(path[2], sizeof path[2], "%s/out.dat", dir);
  char runs[4200];
  snprintf(runs, sizeof runs, "%s/runs", dir);
  job.input = path[0];
  job.target = path[2];
  job.merge_dir = runs;
  job.key_count = 0;
  job.threads = 3;
  if (tolbrike_sort(&job, message, sizeof message) != 0 || message[0] != '\0')
    failed(5, "the sort into a target");

  /* 4: a job that is not valid: status 1, one line. */
  struct tolbrike_key outside = {95, 10, 0};
  job.keys = &outside;
  job.key_count = 1;
  if (tolbrike_sort(&job, message, sizeof message) != 1 ||
      strcmp(message, "tolbrike: a key does not lie within the record\n") != 0)
    failed(6, "the job that is not valid");
  if (tolbrike_sort(NULL, message, sizeof message) != 1 || strchr(message, '\n') != strrchr(message, '\n'))
    failed(7, "no job");

  /* 5: a sort cancelled from another thread, where CANCEL asks. */
  if (getenv("CANCEL") != NULL) {
    snprintf(path[0], sizeof path[0], "%s/big.dat", dir);
    job.input = path[0];
    job.target = NULL;
    job.keys = NULL;
    job.key_count = 0;
    job.threads = 1;
    pthread_t canceller;
    pthread_create(&canceller, NULL, cancel_later, NULL);
    int status = tolbrike_sort(&job, message, sizeof message);
    pthread_join(canceller, NULL);
    if (status != 130 || message[0] != '\0' || strstr(account, "\"signal\":2,") == NULL)
      failed(8, "the cancelled sort");
  }

  note_state(&after);
  if (!same_state(&before, &after))
    failed(9, "the process as the calls left it");
  if (strcmp(tolbrike_version(), "1.1.0") != 0)
    failed(10, "the version");
  return 0;
}
