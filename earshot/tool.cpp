#include "tool.h"

#include "audio_objects.h"
#include "capture.h"
#include "common/utf8.h"
#include "sources.h"
#include "texts.h"

namespace earshot {

void printJSON(const nlohmann::json& value, Output& out) {
  std::string line;
  try {
    line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    line.clear();  // no data: only the newline
  }
  line += '\n';
  out.write(line);
  out.flush();
}

namespace {

nlohmann::json errorReply(const char* text) {
  return {{"error", text}};
}

}  // namespace

RunResult runTool(const std::vector<std::string>& arguments, AudioHardware& hardware,
                  ProcessNames& names, Output& out) {
  const std::vector<SourceEntry> list = inputs(hardware, names);
  // An empty argument vector has no source key either.
  if (arguments.size() <= 1) {
    nlohmann::json entries = nlohmann::json::array();
    for (const SourceEntry& e : list) entries.push_back({{"key", e.key}, {"label", e.label}});
    printJSON(entries, out);
    return {0, 0};
  }

  const std::string& key = arguments[1];
  const SourceEntry* match = nullptr;
  if (utf8::isValid(key)) {
    for (const SourceEntry& e : list) {
      if (e.key == key) match = &e;  // the last equal key wins
    }
  }
  if (!match) {
    printJSON(errorReply(texts::kSourceUnavailable), out);
    return {1, 0};
  }

  const AudioObjectID output =
      number(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  const std::string defaultOutputName = stringValue(hardware, output, kAudioObjectPropertyName);

  if (key.rfind(texts::kDevicePrefix, 0) == 0) {
    if (match->label == defaultOutputName) {
      printJSON(errorReply(texts::kLoopbackRefusal), out);
      return {1, 0};
    }
    printJSON({{"input", match->label}, {"output", defaultOutputName}}, out);
    return {0, 0};
  }
  return appCapture(key, defaultOutputName, hardware, out);
}

}  // namespace earshot
