// The pulse backend's decisions over the server's state as plain data, with no server calls:
// whether a capture joins a tap or moves streams (and what it records of where they played),
// what killed runs left, who is the last run out of a tap, and where its streams go back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pulse_audio.h"

namespace earshot::pulse {

// The sink with server index `index`, or null.
const Sink* sinkAt(const std::vector<Sink>& sinks, std::uint32_t index);

// A sink of earshot's own, whose streams a tap never takes: a tap, or a capture device's
// output (the mixer's own sound, which plays through the captured process when that is the
// browser).
bool earshotSink(const Sink& sink);

// How a capture takes a process's streams. When one of them already plays into a tap, or a
// tap's record names it (a live run captures the process), the run joins that tap; the
// streams that play anywhere else but into earshot's own sinks are moved into the tap, each
// with where it played recorded. (The record counts because a server may show a stream
// elsewhere for a moment while the session manager relinks it, as PipeWire's pulse server
// does when nodes come and go.) A tap that a run is letting go (`releasing`, as in
// `tapCarries`) is not joined: its releasing run moves the streams back and unloads it, and a
// stream moved in meanwhile falls to the default output with the tap, so the run waits until
// the release has shown (`awaitRelease`: `join` names the tap, and nothing moves) and plans
// again. The releasers are read after the streams: a stream shown back on its output by the
// releasing run is shown so only once that run says it is letting the tap go.
struct TapPlan {
  const Sink* join = nullptr;  // the tap joined, or null: this run makes the tap
  bool awaitRelease = false;   // `join` is being let go: nothing moves
  std::vector<std::uint32_t> moves;
  std::map<std::uint32_t, StreamOrigin> origins;  // by stream, for the tap this run makes
};
TapPlan planTap(const std::vector<Stream>& processStreams, const std::vector<Sink>& sinks,
                const std::string& defaultSink, const std::vector<std::string>& releasing);

// The sample spec a new tap is made with: two channels (a stereo mix-down) at the rate and in
// the format the capture carries its streams as their output plays them. Where the streams
// (`moved`) share one rate and their output runs at it, nothing resamples them: the tap runs at
// that rate, in their format when they share one. Otherwise the tap runs as their output does,
// and so resamples them as it does. The output is the sink the first of them plays on that is
// not earshot's own, else the default; with none, the streams' own spec where they share one.
// An empty format or a zero rate is left to the server's default.
SampleSpec tapSpec(const std::vector<Stream>& moved, const std::vector<Sink>& sinks,
                   const std::string& defaultSink);

// The tap of `process` among `sinks` that was made first (the lowest index: the server numbers
// sinks in the order it makes them), or null. Runs that capture one process at once may each
// make a tap before either sees the other's; each then looks again, and every run holds the
// first one, so all agree whichever looks first.
const Sink* firstTapOf(const std::vector<Sink>& sinks, AudioObjectID process);

// The latency a new tap's reader asks for while streams move in (tap_reader.h), or none. A
// moved stream carries what its old sink had rendered ahead (`carried`, one per stream); the
// tap drops what it had itself rendered ahead (`tapAhead`) less the latency it is read at. So
// the reader's latency is what makes that drop the most any stream carries, and no less than
// `floor`; none is needed where every stream carries no more than `floor`.
std::optional<std::chrono::microseconds> tapReaderLatency(
    std::chrono::microseconds tapAhead, const std::vector<std::chrono::microseconds>& carried,
    std::chrono::microseconds floor);

// A tap this run holds, as the streams that appear during its capture are placed by it.
struct HeldTap {
  std::uint32_t sink = 0;
  AudioObjectID process = 0;
};

// Where a stream that appeared during a capture goes, or none: `stream.sink` is where the
// server shows it (the invalid index while a server has not linked it yet, which then links it
// to the default), `process` its process object. A stream of a tap's process that plays
// anywhere but in that tap or another of earshot's own sinks joins the tap; a stream of another
// process that landed in a tap (routing rules that follow the captured app's moves) goes to
// the default output, where it would have played.
std::optional<std::uint32_t> appearedStreamSink(const Stream& stream, AudioObjectID process,
                                                const std::vector<HeldTap>& taps,
                                                const std::vector<Sink>& sinks,
                                                const std::string& defaultSink);

// The PIDs that earshot's devices among `sources` name as their owners: those whose life
// decides what is left over.
std::set<pid_t> ownersNamed(const std::vector<Source>& sources);

// What runs that are no longer alive left among `sources` (`live`: the owners still running).
// A capture device lives while its owner does; a tap while its owner does or a live capture
// device reads it (a second run of the same app shares the first run's tap); a capture
// device's output while its input lives.
struct Leftovers {
  std::vector<std::uint32_t> modules;  // to unload, capture devices first
  std::vector<std::string> taps;       // whose streams go back before the tap is unloaded
};
Leftovers leftovers(const std::vector<Source>& sources, const std::set<pid_t>& live);

// True when a capture device of another live run (not `self`) still reads `tap`.
bool readByOthers(const std::vector<Source>& sources, const std::string& tap, pid_t self,
                  const std::set<pid_t>& live);

// Whether a capture device on the tap `tap` (its server index and name) carries the process
// whose streams are `processStreams`: the tap holds one of them and no run is letting it go
// (`releasing`: the taps that runs' connections say they are letting go). A run that is last
// out of a tap says so, then looks for other runs' devices on it and, finding none, moves the
// streams back and unloads the tap. A device made after it looked goes with the tap, though
// the streams may still be in it; and runs that leave at once may each be the last one out,
// each looking at its own moment. So what a tap holds is a promise only while no run says it
// is letting the tap go.
bool tapCarries(std::uint32_t tap, const std::string& name,
                const std::vector<Stream>& processStreams,
                const std::vector<std::string>& releasing);

// Where the streams in `tap` go when it is released: each to the output its recorded origin
// names while that exists, else to the default output (see `returnOutput`).
struct Move {
  std::uint32_t stream = 0;
  std::uint32_t sink = 0;
  bool operator==(const Move&) const = default;
};
std::vector<Move> returnMoves(const Sink& tap, const std::vector<Stream>& streams,
                              const std::vector<Sink>& sinks, const std::string& defaultSink);

// Whether `moves` have taken effect in `now` (the server's streams read after they were asked
// for): each moved stream that still exists plays into the sink it was moved to and, when it
// was playing in `before` (read before the moves), plays again. A server may acknowledge a
// move before it carries it out: PipeWire's pulse server hands it to the session manager,
// which relinks the stream a moment later and pauses it meanwhile.
bool movesDone(const std::vector<Move>& moves, const std::vector<Stream>& before,
               const std::vector<Stream>& now);

}  // namespace earshot::pulse
