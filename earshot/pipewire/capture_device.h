// A capture device on PipeWire: a virtual source named and described as the capture device,
// fed from its tap's capture ports, and with an output subdevice a sink of the same
// description whose sound plays into that output. It is never chosen as a default device
// (its session priority is the policy's), and it goes with earshot's connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "earshot/pipewire/connection.h"
#include "earshot/pipewire/tap.h"

namespace earshot::pipewire {

class CaptureDevice {
 public:
  // Makes the device and waits until the daemon has made it; check `error()`.
  CaptureDevice(Connection& connection, Tap& tap, const BackendPolicy& policy,
                const std::string& name, const std::string& uid, const std::string& output);

  // 0, or the daemon's negative error code when the device could not be made.
  int error() const { return error_; }
  const Tap& tap() const { return tap_; }
  // True while a client reads the device (a link leaves its capture ports).
  bool read(const Graph& graph) const;
  // Links the tap into the device, and the device's output into the output, as soon as their
  // ports are there.
  void update(Connection& connection);

 private:
  const Tap& tap_;
  std::unique_ptr<Made> source_;
  std::unique_ptr<Made> sink_;
  std::uint32_t outputNode_ = 0;
  std::vector<std::unique_ptr<Made>> links_;
  bool fed_ = false;     // the tap's links into the source are made
  bool played_ = false;  // the sink's links into the output are made
  int error_ = 0;
};

// Properties of a stereo node of earshot's own (support.null-audio-sink) with the session
// priority `priority`, which keeps it from being a default.
Properties ownNode(const std::string& name, const std::string& description, const char* mediaClass,
                   int priority);

}  // namespace earshot::pipewire
