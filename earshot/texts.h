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

// runTool recognises device keys by this prefix, while inputs() spells the same text as its own
// literal, so both must change together.
inline constexpr char kDevicePrefix[] = "device:";
inline constexpr char kTapName[] = "Quillmere app input";
inline constexpr char kCaptureNamePrefix[] = "Quillmere Input ";

}  // namespace earshot::texts
