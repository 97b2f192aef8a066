// What a sound-system backend gives earshot: a neutral snapshot of its processes, devices and
// default output, and the operations that make and remove taps and capture devices. The
// property calls of the audio-system interface are answered from the snapshot by
// `EmulatedObjects`; a backend translates its server's state and makes taps, and decides
// nothing else. No OS types.
//
// Threading: earshot is single-threaded. Every call is made on the one thread that opened the
// backend, and a backend calls back into nothing.
#pragma once

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_hardware.h"

namespace earshot {

// A process that owns output streams. `id` is the backend's process object ID.
struct ProcessInfo {
  AudioObjectID id = 0;
  std::uint32_t pid = 0;
  bool runningOutput = false;
  // The name to show when `pid` names no process that can be asked (a stream whose claimed
  // PID did not hold); empty when the name comes from the PID.
  std::string name;
};

// An audio device. `uid` is the backend's own name for it (what its clients open), `name` the
// description users see.
struct DeviceInfo {
  AudioObjectID id = 0;
  std::string uid;
  std::string name;
  std::uint32_t inputChannels = 0;  // 0: an output-only device
};

struct AudioSnapshot {
  std::vector<ProcessInfo> processes;  // in the server's order
  std::vector<DeviceInfo> devices;
  AudioObjectID defaultOutput = 0;  // one of `devices`, or 0 when there is none
};

// A tap to make: a stereo mix-down of the one process's output, kept off the process's own
// output while the tap's capture device is read (the emulation accepts no other kind).
struct TapSpec {
  AudioObjectID process = 0;
  std::string name;
  std::string uuid;  // names the tap in an aggregate device description

  // The UUID as the tap's objects in the server are named after it: in lower case.
  std::string objectName() const {
    std::string name = uuid;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
};

// A capture device to create, as the aggregate device description asks for it.
struct CaptureDeviceSpec {
  std::string name;
  std::string uid;
  AudioObjectID tap = 0;  // a tap this backend made in this run
  std::string outputUid;  // the output subdevice's UID; empty: none
};

// The core's decisions that a backend applies (earshot/policy.h holds their values).
struct BackendPolicy {
  // How long the server has to answer: connecting, a round of requests, an object made.
  std::chrono::milliseconds answerBound{0};
  // How long removing what exists may take once the run is to end.
  std::chrono::milliseconds cleanUpBound{0};
  // The pause before connecting again to a server that refused for the moment (its queue of
  // connections not yet accepted was full), within the answer bound.
  std::chrono::milliseconds refusedRetry{0};
  // The session priority of the devices a backend makes (never chosen as a default).
  int devicePriority = 0;
  // The least latency at which a new tap is read while the captured streams move into it (a
  // server that moves streams between sinks, so that what their old sinks had rendered ahead
  // is not heard); also what a stream may carry that needs no reader.
  std::chrono::milliseconds tapReaderFloor{0};
};

class HostFacts;

// What the run needs from the server: a listing asks only what a listing shows.
struct BackendContext {
  bool capture = false;  // a run with a source key: devices, the default output and taps
  // Readable once the run is to end (a terminating signal came): waits on the server give up,
  // at once while connecting, within `policy.cleanUpBound` while removing what exists. The
  // signal stays on it. -1: none.
  int interruptFd = -1;
  BackendPolicy policy;
  // What decides whether a client's claim about its process holds (processes.h); with none,
  // no claim holds.
  HostFacts* host = nullptr;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // 0 while the backend serves; otherwise the status every property read gives.
  virtual OSStatus readStatus() const = 0;
  // The state read when the backend was opened.
  virtual const AudioSnapshot& snapshot() const = 0;

  // Status 0: the tap exists and `tap` is set. Otherwise no tap exists.
  virtual OSStatus createTap(const TapSpec& spec, AudioObjectID& tap) = 0;
  virtual OSStatus destroyTap(AudioObjectID tap) = 0;
  // Status 0: the device exists, visible to other processes, and `device` is set.
  virtual OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) = 0;
  virtual OSStatus destroyCaptureDevice(AudioObjectID device) = 0;

  // The hold's side of the connection: a descriptor that is readable whenever the connection
  // has work (events to handle, requests to send), and the call that does that work without
  // blocking (taps follow the streams their process opens). The hold owns the wait; it calls
  // `serve` once before it first waits and whenever the descriptor is readable. `serve` is
  // false once the connection has gone, and the hold then waits without it.
  virtual int pollDescriptor() const = 0;
  virtual bool serve() = 0;
};

}  // namespace earshot
