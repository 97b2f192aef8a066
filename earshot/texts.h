// earshot's fixed texts, in one place.
#pragma once

namespace earshot::texts {

inline constexpr char kSourceUnavailable[] =
    "Source unavailable. Play audio in the source app and refresh the list.";
inline constexpr char kLoopbackRefusal[] =
    "Choose headphones or speakers as your Mac output before using a loopback input.";
// A value goes between the two halves: the parenthesis opened here is closed by kTapFailedAfter.
inline constexpr char kTapFailedBefore[] = "macOS could not capture this app (";
inline constexpr char kTapFailedAfter[] = "). Check System Audio Recording permission.";
inline constexpr char kDeviceFailedBefore[] = "Could not create the app audio input (";
inline constexpr char kDeviceFailedAfter[] = ").";

// The texts above that name a macOS facility, and the wording they have where the tool runs on
// Linux, where the facility is a sound server and there is no recording permission to grant.
struct PlatformTexts {
  const char* loopbackRefusal;
  // A refused tap: the status between the two.
  const char* tapFailedBefore;
  const char* tapFailedAfter;
  // A tap refused with kTapStreamsUnmovable (no status shown); null: the text above.
  const char* tapStreamsUnmovable;
};
inline constexpr PlatformTexts kMacOS{kLoopbackRefusal, kTapFailedBefore, kTapFailedAfter, nullptr};
inline constexpr PlatformTexts kLinux{
    "Choose headphones or speakers as your sound output before using a loopback input.",
    "The sound server could not capture this app (",
    ").",
    "This app does not let the sound server move its sound, so it cannot be captured on this "
    "sound server. If it plays through OpenAL Soft, set allow-moves = true under [pulse] in "
    "~/.alsoftrc, then start the app again.",
};

// runTool recognises device keys by this prefix, while inputs() spells the same text as its own
// literal, so both must change together.
inline constexpr char kDevicePrefix[] = "device:";
inline constexpr char kTapName[] = "Quillmere app input";
inline constexpr char kCaptureNamePrefix[] = "Quillmere Input ";

}  // namespace earshot::texts
