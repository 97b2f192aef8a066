// The audio system over a PulseAudio server (also PipeWire through pipewire-pulse).
//
// Process objects are the processes that own playback streams, devices are the sinks and
// the sources that are not monitors. A process tap is a stereo null sink that the process's
// streams are moved to; a capture device is a virtual source fed from the tap's monitor,
// with a virtual sink of the same name into the default output when it has one.
//
// The jobs live in files of their own: transport.cpp (the connection and its waits),
// server_state.cpp (the snapshot, whose claims hold, what killed runs left), taps.cpp (taps,
// capture devices and the streams that follow them), routing_memory.cpp (the server's
// per-stream routing database, kept as it was).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earshot/audio_backend.h"
#include "earshot/object_ids.h"
#include "earshot/processes.h"
#include "earshot/routing.h"

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_io_event;
struct pa_time_event;
struct pollfd;

namespace earshot::pulse {

// How a stream's or a sink's samples are laid out: the format as the server names it in module
// arguments ("s16le", "float32le"; empty: unknown), the rate and the channel count.
struct SampleSpec {
  std::string format;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const SampleSpec&) const = default;
};

// A playback stream of a client.
struct Stream {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  bool corked = false;
  std::optional<std::uint32_t> pid;  // the PID the client claims, when the claim holds
  std::string application;           // the client's application name
  SampleSpec spec{};
};

// A source as the sweep and the device list see it.
struct Source {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::uint32_t channels = 0;
  std::uint32_t ownerModule = 0;
  bool monitor = false;
  std::string owner;  // the owner property of earshot's own devices
  std::string tap;    // a capture device's tap sink
};

struct Sink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::uint32_t ownerModule = 0;
  // On a tap: where each stream its maker moved into it played before, by stream index.
  std::map<std::uint32_t, StreamOrigin> origins;
  // How far ahead of real time the sink has rendered (its latency as the server reports it).
  std::chrono::microseconds ahead{0};
  SampleSpec spec{};
  // On a tap: the process object it captures (0 when it does not say).
  AudioObjectID process = 0;
};

struct Move;

// The stream-restore entries that moving streams writes: saved before the moves, put back
// after them, so the user's routing memory never names a tap.
class RoutingMemory;

class PulseBackend : public AudioBackend {
 public:
  // Connects to the user's server (PULSE_SERVER honoured, no autospawn) within the answer
  // bound and reads what the run needs; gives up once `context.interruptFd` is readable.
  explicit PulseBackend(const BackendContext& context);
  ~PulseBackend() override;
  PulseBackend(const PulseBackend&) = delete;
  PulseBackend& operator=(const PulseBackend&) = delete;

  bool connected() const { return connected_; }

  OSStatus readStatus() const override;
  const AudioSnapshot& snapshot() const override { return state_; }
  OSStatus createTap(const TapSpec& spec, AudioObjectID& tap) override;
  OSStatus destroyTap(AudioObjectID tap) override;
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override;
  OSStatus destroyCaptureDevice(AudioObjectID device) override;
  int pollDescriptor() const override { return connected_ ? epoll_ : -1; }
  bool serve() override;

  // The status of calls made without a server.
  static constexpr OSStatus kNoServer = -1;

  // Transport (transport.cpp). A round of requests, and each answer the server owes, has the
  // answer bound from when it is awaited; a server that lets the bound pass counts as gone
  // from then on: no later wait waits, and calls fail with `lastError` -PA_ERR_TIMEOUT.
  pa_context* context() const { return context_; }
  // One round of requests; true when every one of them was answered with success.
  bool waitAll(const std::vector<pa_operation*>& operations);
  bool wait(pa_operation* operation);
  // Serves the connection until `answered` holds (true), within the answer bound.
  bool awaitAnswer(const std::function<bool()>& answered);

 private:
  // A tap this run made or joined. Where its streams played before is recorded on the tap's
  // sink in the server, not here: the last run out restores from there, whichever it is.
  struct Tap {
    std::uint32_t sink = 0;
    std::string sinkName;
    AudioObjectID process = 0;
    TapSpec spec;  // what it was made for, to capture the process again
  };
  struct Aggregate {
    std::string inputName;
    std::vector<std::uint32_t> modules;  // unloaded in reverse order
  };
  // Makes or joins the process's tap from the state as last read; a tap that a run is letting
  // go is joined only once the release has shown, and the state read again.
  OSStatus makeTap(const TapSpec& spec, Tap& made);
  // True when the tap holds a stream of its process and no run is letting it go, as the
  // server shows it now (`tapCarries`).
  bool carriesProcess(const Tap& tap);
  // Waits, within the answer bound, until `tap` has gone or carries its process again.
  bool awaitRelease(const Tap& tap);
  // Loads the capture device's modules; on failure `made` holds those loaded.
  OSStatus loadCaptureDevice(const CaptureDeviceSpec& spec, const Tap& tap, Aggregate& made);

  // transport.cpp
  enum class Wait { kDone, kTimedOut, kEnded };
  // The one wait: serves the connection until `done` holds, `deadline` passes (kTimedOut), or
  // the connection has ended, the server has fallen silent or a terminated run's clean-up
  // bound has passed (kEnded).
  Wait serveUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
  void fallSilent();
  // Every poll of the main loop also brings `epoll_` up to the descriptors it polls, so that
  // the hold can wait on that one descriptor.
  void watchPolls();
  static int pollWatched(pollfd* fds, unsigned long count, int timeout, void* data);
  bool connect(int interruptFd);
  OSStatus lastError() const;
  std::uint32_t loadModule(const std::string& name, const std::string& arguments);
  bool unloadModule(std::uint32_t module);
  OSStatus moveStream(std::uint32_t stream, std::uint32_t sink);
  // Says on this run's connection that it is letting `tap` go (`kReleasingKey`), or with an
  // empty name that it no longer is; returns once the server shows it, refuses it, or the
  // answer bound has passed (the run goes on with its release either way).
  void sayReleasing(const std::string& tap);
  void subscribeToStreams();
  // Serves the connection until the server has reported a change of a stream, a sink or a
  // client since `streamChanges_` was `seen` (true), or until `deadline` or the end of a
  // terminated run's clean-up (false). Streams are watched only in a capture run
  // (`subscribeToStreams`); elsewhere it returns false at once.
  bool awaitStreamChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  // server_state.cpp
  void readState(bool capture);
  std::vector<Stream> currentStreams();
  std::optional<Stream> streamInfo(std::uint32_t index);
  std::vector<Sink> currentSinks();
  std::vector<Source> currentSources();
  std::string defaultSinkName();
  // The taps that runs' connections say they are letting go.
  std::vector<std::string> tapsBeingReleased();
  // The streams, the sinks and the default sink, in one round of requests.
  void readServer(std::vector<Stream>& streams, std::vector<Sink>& sinks, std::string& defaultSink);
  // The streams, the sinks and the default sink as last read (`streams_`, `sinks_`,
  // `defaultSink_`), read anew.
  void readServerAgain();
  // Unloads what killed runs left among `sources`, their taps' streams put back first; true
  // when anything went.
  bool sweep(const std::vector<Source>& sources, const std::vector<Stream>& streams);
  // True when a capture device of another live run reads `tap` (as the server shows it now).
  bool readByOtherRuns(const std::string& tap);
  // Moves the streams in `tap` back where they played (its record) and unloads it, saying so
  // meanwhile (`sayReleasing`); a tap that another run's capture device reads stays as it is.
  bool release(const Sink& tap, const std::vector<Stream>& streams, const std::vector<Sink>& sinks,
               const std::string& defaultSink);

  // readers.cpp
  // Ends the record streams that read the capture devices which `modules` own (among
  // `sources`), before those modules are unloaded.
  void endReaders(const std::vector<std::uint32_t>& modules, const std::vector<Source>& sources);

  // taps.cpp
  std::vector<Stream> streamsOf(AudioObjectID process, const std::vector<Stream>& streams) const;
  void streamAppeared(std::uint32_t index);
  std::optional<std::chrono::microseconds> tapReaderLatency(
      std::uint32_t tap, const std::vector<std::uint32_t>& moves) const;
  // Handles the streams that appeared since last looked at.
  void followAppeared();
  std::uint32_t sinkByName(const std::string& name);
  // Waits, within the answer bound, until `moves` have taken effect (see `movesDone`; `before`:
  // the streams as read before the moves).
  void awaitMoves(const std::vector<Move>& moves, const std::vector<Stream>& before);

  BackendPolicy policy_;
  HostFacts* host_;
  pa_mainloop* loop_ = nullptr;
  int epoll_ = -1;
  std::vector<int> watched_;  // the descriptors in `epoll_`
  pa_context* context_ = nullptr;
  bool connected_ = false;
  pa_io_event* interruptWatch_ = nullptr;
  pa_time_event* interruptTimer_ = nullptr;
  bool interrupted_ = false;  // a terminating signal came: waits end within a short bound
  bool expired_ = false;      // that bound has passed: waits end at once
  bool silent_ = false;       // the server let a round pass unanswered: it counts as gone

  AudioSnapshot state_;
  std::vector<Stream> streams_;
  std::vector<Sink> sinks_;
  std::string defaultSink_;

  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  bool watchingStreams_ = false;
  std::vector<std::uint32_t> appeared_;  // streams that appeared since last looked at
  std::uint64_t streamChanges_ = 0;  // the stream, sink and client events the server sent so far
  OwnObjectIDs ids_;
};

// The backend when a PulseAudio server (or a server speaking its protocol) answers.
std::unique_ptr<AudioBackend> open(const BackendContext& context);

// The process object ID of a stream.
AudioObjectID processObjectFor(const Stream& stream);
// The stream in the core's terms.
OutputStream outputStreamOf(const Stream& stream);

}  // namespace earshot::pulse
