// earshot's command line, its replies and its one writer of standard output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_hardware.h"
#include "texts.h"

namespace earshot {

// Standard output.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// Writes `value` as one compact JSON line (invalid UTF-8 replaced) and flushes.
void printJSON(const nlohmann::json& value, Output& out);

// Writes the error reply: the one member "error" with `text`.
void printError(const std::string& text, Output& out);

// How a run ended: its exit status, or the terminating signal that ended the hold (after
// the capture was removed), which the process then dies of.
struct RunResult {
  int status = 0;
  int signal = 0;
};

// One run of earshot over its argument vector (program name first), its replies worded for
// `platform`.
RunResult runTool(const std::vector<std::string>& arguments, AudioHardware& hardware,
                  ProcessNames& names, UuidSource& uuids, InputHold& hold, Output& out,
                  const texts::PlatformTexts& platform = texts::kMacOS);

}  // namespace earshot
