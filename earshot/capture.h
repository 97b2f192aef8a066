// The app capture: a process tap of one app presented as an input device, held until
// standard input ends.
#pragma once

#include <string>

#include "audio_hardware.h"
#include "texts.h"
#include "tool.h"

namespace earshot {

// Runs the capture for an app source key found in this run's list; writes one reply line,
// worded for `platform`.
RunResult appCapture(const std::string& sourceKey, const std::string& defaultOutputName,
                     AudioHardware& hardware, UuidSource& uuids, InputHold& hold, Output& out,
                     const texts::PlatformTexts& platform);

// The text of the reply to a tap refused with `status`.
std::string tapFailure(OSStatus status, const texts::PlatformTexts& platform);

}  // namespace earshot
