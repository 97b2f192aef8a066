/* A test app for the sound server: plays a sine tone on N playback streams (or holds them
 * corked), and opens one more stream each time it gets SIGUSR1.
 *
 *     tone_streams STREAMS FREQUENCY [corked | fixed | fixed-first | quiet | counter]
 *
 * "fixed" opens every stream unmovable (PA_STREAM_DONT_MOVE), "fixed-first" only the first;
 * "quiet" plays silence until SIGUSR2, then the tone. "counter" plays, in place of the tone, each
 * frame's number (1 to 32767, over and over), so that a recording shows which frames it lost or
 * heard twice. A stream opened on SIGUSR1 plays on the device named in the file
 * $TONE_DEVICE_FILE when that file exists (as a page that picks its output device), else on the
 * default. With $TONE_FLOAT48 set, the streams play float samples at 48 kHz (as browsers and mpv
 * play) in place of 16-bit ones at 44.1 kHz.
 */
#include <math.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

static double frequency;
static int float48;
static int corked;
static int fixed; /* streams opened unmovable: -1 all, 1 the first only */
static int opened;
static volatile int quiet;
static int counter;
static pa_context* context;

struct tone {
  pa_stream* stream;
  uint64_t frame;
};

static void write_tone(pa_stream* s, size_t bytes, void* data) {
  struct tone* t = data;
  const size_t frame_size = float48 ? 8 : 4;
  const double rate = float48 ? 48000 : 44100;
  int16_t buffer[4096];
  float floats[4096];
  while (bytes >= frame_size) {
    size_t frames = bytes / frame_size < 2048 ? bytes / frame_size : 2048;
    for (size_t i = 0; i < frames; ++i, ++t->frame) {
      double v = quiet     ? 0
                 : counter ? (double)(t->frame % 32767 + 1)
                           : 12000 * sin(2 * M_PI * frequency * (double)t->frame / rate);
      buffer[2 * i] = buffer[2 * i + 1] = (int16_t)v;
      floats[2 * i] = floats[2 * i + 1] = (float)(v / 32768);
    }
    pa_stream_write(s, float48 ? (void*)floats : (void*)buffer, frames * frame_size, NULL, 0,
                    PA_SEEK_RELATIVE);
    bytes -= frames * frame_size;
  }
}

static void open_stream(void) {
  const pa_sample_spec spec = float48 ? (pa_sample_spec){PA_SAMPLE_FLOAT32LE, 48000, 2}
                                      : (pa_sample_spec){PA_SAMPLE_S16LE, 44100, 2};
  struct tone* t = calloc(1, sizeof *t);
  t->stream = pa_stream_new(context, "tone", &spec, NULL);
  pa_stream_set_write_callback(t->stream, write_tone, t);
  int flags = corked ? PA_STREAM_START_CORKED : 0;
  if (fixed < 0 || (fixed > 0 && opened == 0)) flags |= PA_STREAM_DONT_MOVE;
  ++opened;
  char device[256] = "";
  const char* path = getenv("TONE_DEVICE_FILE");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (f) {
    if (!fgets(device, sizeof device, f)) device[0] = '\0';
    device[strcspn(device, "\n")] = '\0';
    fclose(f);
  }
  pa_stream_connect_playback(t->stream, device[0] ? device : NULL, NULL, (pa_stream_flags_t)flags,
                             NULL, NULL);
}

static int wanted;

static void state_changed(pa_context* c, void* data) {
  (void)data;
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      for (int i = 0; i < wanted; ++i) open_stream();
      printf("ready\n");
      fflush(stdout);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      exit(1);
    default:
      break;
  }
}

static void on_signal(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t f,
                      void* data) {
  (void)api, (void)e, (void)f, (void)data;
  struct signalfd_siginfo info;
  if (read(fd, &info, sizeof info) != sizeof info) return;
  if (info.ssi_signo == SIGUSR2) {
    quiet = 0;
  } else if (info.ssi_signo == SIGUSR1) {
    open_stream();
  } else {
    exit(0);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  float48 = getenv("TONE_FLOAT48") != NULL;
  wanted = atoi(argv[1]);
  frequency = atof(argv[2]);
  corked = argc > 3 && strcmp(argv[3], "corked") == 0;
  counter = argc > 3 && strcmp(argv[3], "counter") == 0;
  quiet = argc > 3 && strcmp(argv[3], "quiet") == 0;
  fixed = argc > 3 && strcmp(argv[3], "fixed") == 0         ? -1
          : argc > 3 && strcmp(argv[3], "fixed-first") == 0 ? 1
                                                            : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int sfd = signalfd(-1, &set, 0);
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  api->io_new(api, sfd, PA_IO_EVENT_INPUT, on_signal, NULL);
  context = pa_context_new(api, "tone_streams");
  pa_context_set_state_callback(context, state_changed, NULL);
  pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL);
  return pa_mainloop_run(loop, NULL);
}
