/*
 * Keeps a record stream open on a monitor for the object's lifetime, so that the server runs it at
 * the asked latency.
 */
#include "tap_reader.h"

#include <pulse/pulseaudio.h>

#include "pulse_audio.h"
#include "pulse_names.h"

namespace earshot::pulse {

TapReader::TapReader(PulseBackend& backend, const std::string& monitor,
                     std::chrono::microseconds latency) {
  // Any format will do: nothing is read.
  static constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, 44100, 2};
  stream_ = pa_stream_new(backend.context(), kReaderName, &kSpec, nullptr);
  if (!stream_) return;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // The latency in bytes of kSpec: 100 ms is 4410 frames of 4 bytes, so 17640.
  attr.fragsize =
      static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(latency.count()), &kSpec));
  // Without PA_STREAM_ADJUST_LATENCY, fragsize would not set the source's own latency.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) return;
  // A failed stream ends the wait too; a timeout marks the whole backend silent.
  backend.awaitAnswer([this] {
    return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ||
           pa_stream_get_state(stream_) == PA_STREAM_READY;
  });
}

TapReader::~TapReader() {
  if (!stream_) return;
  // What it was sent meanwhile is dropped with it.
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  // Disconnecting leaves the reference from pa_stream_new, which a failed stream holds too.
  pa_stream_unref(stream_);
}

}  // namespace earshot::pulse
