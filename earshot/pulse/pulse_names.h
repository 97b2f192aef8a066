// What earshot names its own objects on the server, and how a later run tells whose they are.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "earshot/audio_hardware.h"
#include "earshot/names.h"

namespace earshot::pulse {

// The owner's PID and, on a capture device, the tap it reads, as device properties.
constexpr char kOwnerKey[] = "quillmere.owner";
constexpr char kTapKey[] = "quillmere.tap";
// A tap is named quillmere_tap_<owner PID>_<UUID>: its monitor carries no properties.
constexpr char kTapPrefix[] = "quillmere_tap_";
constexpr char kInputPrefix[] = "quillmere_input_";
constexpr char kOutputPrefix[] = "quillmere_output_";
constexpr char kMonitorSuffix[] = ".monitor";
// On a tap's sink, one property per stream its maker moved: <kRecordKey>.<stream index>, whose
// value is the stream's origin as `originText` writes it.
inline const std::string kOriginPrefix = std::string(kRecordKey) + ".";
// On a tap's sink, the process object it captures: of two taps that runs capturing one process
// at once made, the one made first is the process's tap (`firstTapOf`).
constexpr char kProcessKey[] = "quillmere.process";
// On the connection of a run that is letting a tap go: the tap's name, from before it looks for
// other runs' devices on the tap until the tap has gone or stays (`tapCarries`); empty after.
constexpr char kReleasingKey[] = "quillmere.releasing";
// The record stream that reads a tap's monitor while streams move into it (tap_reader.h).
constexpr char kReaderName[] = "Quillmere tap reader";
constexpr std::uint32_t kNoModule = 0xFFFFFFFFu;  // the server's invalid index

// The device properties of earshot's devices, as one module argument value: description,
// owner, the session priority that keeps them from ever being chosen as a default, and
// `extra`.
std::string deviceProperties(const std::string& description, int priority,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// A module argument value as one quoted token, whatever it holds: device names come from the
// server and must not add arguments of their own.
std::string quoted(const std::string& value);

// True while `pid` is an earshot process.
bool ownerAlive(pid_t pid);

}  // namespace earshot::pulse
