/* The floor of a self-test, done by hand with as little as the work allows: one interpreter
 * version probe, then the server started with the launcher's eight arguments, its line read
 * until the address is in it, one GET of the page, SIGTERM, and the wait for its exit.
 *
 *     by_hand PYTHON SERVER_DIR DATA_DIR [-t]
 *
 * Exits 0 when the page came with status 200 and the marker. With -t it prints a timeline
 * on standard error, ms from its own exec.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int timeline;
static struct timespec started;

static void mark(const char* step) {
  if (!timeline) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  fprintf(stderr, "%-20s %7.2f ms\n", step,
          (now.tv_sec - started.tv_sec) * 1e3 + (now.tv_nsec - started.tv_nsec) / 1e6);
}

static int isKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-';
}

/* The first complete address in text[0, n): its port and the offset and length of its path
 * ("/?key=..."). A key that runs to the end of the text so far counts as complete, as in the
 * launcher. */
static int findAddress(const char* text, size_t n, int* port, size_t* path, size_t* pathLength) {
  static const char scheme[] = "http://127.0.0.1:";
  const size_t s = sizeof scheme - 1;
  for (const char* p = memmem(text, n, scheme, s); p;
       p = memmem(p + 1, n - (size_t)(p + 1 - text), scheme, s)) {
    size_t i = (size_t)(p - text) + s, digits = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits || n - i < 7 || memcmp(text + i, "/?key=", 6) != 0) continue;
    size_t k = i + 6;
    while (k < n && isKeyChar(text[k])) ++k;
    if (k == i + 6) continue;
    *port = atoi(text + digits);
    *path = i;
    *pathLength = k - i;
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  if (argc < 4) {
    fprintf(stderr, "usage: by_hand PYTHON SERVER_DIR DATA_DIR [-t]\n");
    return 2;
  }
  timeline = argc > 4 && strcmp(argv[4], "-t") == 0;
  const char* python = argv[1];
  const char* serverDir = argv[2];
  const char* dataDir = argv[3];
  mark("main reached");

  /* The version probe, output on the null device. */
  posix_spawn_file_actions_t probeFiles;
  posix_spawn_file_actions_init(&probeFiles);
  posix_spawn_file_actions_addopen(&probeFiles, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&probeFiles, 1, 2);
  char* probeArgv[] = {(char*)python, "-c",
                       "import sys; sys.exit(0 if sys.version_info >= (3,10) else 1)", NULL};
  mark("probe start");
  pid_t pid;
  int status;
  if (posix_spawn(&pid, python, &probeFiles, NULL, probeArgv, environ) != 0) return 1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  mark("probe end");

  /* The data directory, the launch log and the server. */
  mkdir(dataDir, 0700);
  char script[4096], log[4096];
  snprintf(script, sizeof script, "%s/app.py", serverDir);
  snprintf(log, sizeof log, "%s/launcher.log", dataDir);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out[1], 1);
  posix_spawn_file_actions_addopen(&files, 2, log, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addchdir_np(&files, serverDir);
  char* serverArgv[] = {(char*)python, "-B", "-u",         script,         "--no-open",
                        "--port",      "0",  "--data-dir", (char*)dataDir, NULL};
  if (posix_spawn(&pid, python, &files, NULL, serverArgv, environ) != 0) return 1;
  close(out[1]);
  mark("server spawned");

  static char text[1 << 20];
  size_t n = 0, path = 0, pathLength = 0;
  int port = 0;
  while (!findAddress(text, n, &port, &path, &pathLength)) {
    if (n == sizeof text) n = 0; /* the address arrives whole: older text can go */
    const ssize_t got = read(out[0], text + n, sizeof text - n);
    if (got <= 0) return 1;
    n += (size_t)got;
  }
  mark("announcement read");

  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  char request[8192];
  const int length =
      snprintf(request, sizeof request,
               "GET %.*s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n",
               (int)pathLength, text + path, port);
  if (write(sock, request, (size_t)length) != length) return 1;
  mark("GET sent");
  static char body[1 << 20];
  size_t received = 0;
  ssize_t got;
  while (received < sizeof body - 1 &&
         (got = read(sock, body + received, sizeof body - 1 - received)) > 0) {
    received += (size_t)got;
  }
  body[received] = '\0';
  close(sock);
  const int passed = strncmp(body, "HTTP/1.", 7) == 0 && strncmp(body + 8, " 200", 4) == 0 &&
                     strstr(body, "artist-credit") != NULL;
  mark("page read");

  kill(pid, SIGTERM);
  if (waitpid(pid, &status, 0) != pid) return 1;
  mark("server exit seen");
  close(out[0]);
  return passed ? 0 : 1;
}
