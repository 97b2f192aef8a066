// A short-lived reader of a new tap's monitor, held while the captured streams move in.
//
// A stream carries to its new sink what its old sink had rendered ahead but not yet played:
// on an output that rendered ahead while it was idle, up to two seconds, which the capture
// would then hear before the app's present sound. The new sink drops as much of the moved
// stream as it has itself rendered ahead (a fresh null sink: nearly its whole first block),
// and then rewinds to take back the drop, as far as its latency lets it. A reader keeps that
// rewind short without making the sink render again, so the rest of the drop stands: at the
// latency `tapReaderLatency` chooses, what the old sink had rendered ahead.
#pragma once

#include <chrono>
#include <string>

struct pa_stream;

namespace earshot::pulse {

class PulseBackend;

class TapReader {
 public:
  // Opens a record stream on `monitor` at `latency` and waits, as long as the backend waits
  // for an answer, until the server has made it. A reader the server refuses is no reader:
  // the moves go on without it.
  TapReader(PulseBackend& backend, const std::string& monitor, std::chrono::microseconds latency);
  ~TapReader();
  TapReader(const TapReader&) = delete;
  TapReader& operator=(const TapReader&) = delete;

 private:
  pa_stream* stream_ = nullptr;
};

}  // namespace earshot::pulse
