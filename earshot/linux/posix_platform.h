// The POSIX parts of earshot on Linux: process names from /proc, standard output, the
// terminating signals as an event, and the hold on standard input.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "earshot/audio_backend.h"
#include "earshot/audio_hardware.h"
#include "earshot/emulated_objects.h"
#include "earshot/processes.h"
#include "earshot/tool.h"

namespace earshot::linux_backend {

// The short name of `pid` (/proc/PID/comm, at most 15 bytes) as zero-terminated text in
// `buffer`; left as it is when unknown.
void commName(std::uint32_t pid, char* buffer, std::uint32_t size);
// The base name of the executable of `pid`, or empty when it cannot be read.
std::string executableName(std::uint32_t pid);

// This host from /proc, gethostname and /etc/machine-id (the host's name and machine ID read
// once, each process's executable once: a run asks for each of an app's streams).
class SystemHostFacts : public HostFacts {
 public:
  std::string hostName() override;
  std::string machineId() override;
  std::string executableName(std::uint32_t pid) override;
  std::string shortName(std::uint32_t pid) override;

 private:
  std::optional<std::string> hostName_;
  std::optional<std::string> machineId_;
  std::map<std::uint32_t, std::string> executables_;
};

// Names from /proc/PID/comm; where the kernel cut the name short, the executable's base name
// as far as 32 bytes (cut at a character boundary), as the system call of the platform the
// tool was made for gives it.
class ProcNames : public ProcessNames {
 public:
  void procName(std::uint32_t pid, char* buffer, std::uint32_t size) override;
};

class StdioOutput : public Output {
 public:
  void write(std::string_view bytes) override;
  void flush() override;
};

// SIGINT, SIGTERM and SIGHUP, blocked and delivered through a descriptor, so the hold can
// wake on them and remove the capture outside any signal handler. SIGPIPE is ignored: a
// caller that has gone shows as end of file.
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  int fd() const { return fd_; }
  // True when a signal waits on the descriptor (it stays there).
  bool pending() const;
  // The number of a signal that waits on the descriptor, left there (so that every later
  // wait watching the descriptor sees it); 0 when none.
  int peek() const;
  // The signal that is pending on the descriptor, read off it; 0 when none.
  int take();
  // Ends the process as `signo` would: default action, unblocked, raised.
  [[noreturn]] static void dieOf(int signo);

 private:
  int fd_ = -1;
};

// Reads what standard input has now and discards it. True once it has reached end of file
// (a read failure counts as one).
bool discardInput();

// The one wait of a capture: for end of file on standard input (a read failure counts as
// one), discarding what it reads, or for a terminating signal, serving `backend`'s connection
// meanwhile (taps follow their processes); when the connection goes, the hold goes on without
// it. Returns 0 or the signal's number; the signal stays pending on its descriptor.
int holdStandardInput(TerminationSignals& signals, AudioBackend* backend);

class BackendHold : public InputHold {
 public:
  BackendHold(AudioBackend& backend, TerminationSignals& signals)
      : backend_(backend), signals_(signals) {}
  int holdUntilEndOfInput() override;

 private:
  AudioBackend& backend_;
  TerminationSignals& signals_;
};

// UUIDs from the kernel's random source.
class RandomUuids : public UuidSource {
 public:
  std::string freshUUID() override;
};

}  // namespace earshot::linux_backend
