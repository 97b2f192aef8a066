// A capture device on PipeWire: a virtual source named and described as the capture device,
// fed from its tap's capture ports, and with an output subdevice a sink of the same
// description whose sound plays into that output. It is never chosen as a default device
// (its session priority is the policy's).
//
// A device that goes away must not hand its readers another source: the session manager moves
// a stream whose source has gone to the default source (the microphone, or an output's
// monitor, which carries every app), and nothing a client can set on another client's stream
// stops it. So the device's readers are ended first (their nodes destroyed, as the session
// manager destroys a stream that may not be moved: a pulse client sees its stream killed),
// and only then the device. Its source lingers when earshot's connection goes (earshot
// killed), fed by nothing: its readers hear silence, and the next run ends them and removes
// it. The sink and everything else go with the connection.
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
  // Ends the device's readers, then removes its lingering source (see above).
  void release(Connection& connection);

 private:
  // Removes the source of a device that could not be made in full.
  void discard(Connection& connection, const BackendPolicy& policy);

  const Tap& tap_;
  std::unique_ptr<Made> source_;
  std::unique_ptr<Made> sink_;
  std::uint32_t outputNode_ = 0;
  std::vector<std::unique_ptr<Made>> links_;
  bool fed_ = false;     // the tap's links into the source are made
  bool played_ = false;  // the sink's links into the output are made
  int error_ = 0;
};

// What ends `devices` (capture devices' sources), in this order: the nodes that read them
// (linked from their ports; never earshot's own), each once, then the devices.
std::vector<std::uint32_t> endOfDevices(const Graph& graph,
                                        const std::vector<std::uint32_t>& devices);
// The capture devices' sources that runs which have gone left: a source names its run by its
// object.path (kInputPathPrefix; one of the few properties the registry shows of every node),
// and it is left once that run's mute sink, which goes with the run's connection however it
// ends and only after the device, is not there as a node of an earshot client.
std::vector<std::uint32_t> leftDevices(const Graph& graph);

// Properties of a stereo node of earshot's own (support.null-audio-sink) with the session
// priority `priority`, which keeps it from being a default.
Properties ownNode(const std::string& name, const std::string& description, const char* mediaClass,
                   int priority);

}  // namespace earshot::pipewire
