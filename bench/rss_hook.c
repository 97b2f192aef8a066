/* Benchmark-only, preloaded (LD_PRELOAD): at its exit every process appends its own peak
 * resident set size (VmHWM) and CPU time (getrusage(RUSAGE_SELF)) to the file named by
 * QM_RSS_FILE, as "PID KiB CPU-MS PROGRAM". VmHWM is the process's own address space alone:
 * the maximum RSS that wait4 reports also holds every child the process has reaped, and
 * getrusage's keeps the peak of the address space it replaced at exec (after a vfork, the
 * parent's). Both ways out are covered: exit() runs the destructor, _exit() is taken over
 * here.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

static long peakKib(void) {
  char status[4096];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0) return -1;
  status[n] = '\0';
  const char* line = strstr(status, "\nVmHWM:");
  return line ? strtol(line + 7, NULL, 10) : -1;
}

static void report(void) {
  const char* file = getenv("QM_RSS_FILE");
  if (!file) return;
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return;
  char program[256] = "?";
  const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (n > 0) program[n] = '\0';
  char line[512];
  const int length = snprintf(line, sizeof line, "%d %ld %.1f %s\n", (int)getpid(), peakKib(),
                              (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3,
                              program);
  const int out = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return;
  /* One write with O_APPEND: lines of processes that end together do not mix. */
  ssize_t ignored = write(out, line, (size_t)length);
  (void)ignored;
  close(out);
}

__attribute__((destructor)) static void atExit(void) {
  report();
}

__attribute__((noreturn)) void _exit(int status) {
  report();
  for (;;) syscall(SYS_exit_group, status);
}
