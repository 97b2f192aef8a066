/*
 * Lists the audio sources or acts on one chosen key, replying in JSON lines. A run builds the
 * source list first; without a key it prints that list, otherwise it looks the key up, reads the
 * default output's name and either answers for a device or hands over to appCapture. Replies made
 * here go through printJSON.
 */
#include "tool.h"

#include "audio_objects.h"
#include "capture.h"
#include "common/utf8.h"
#include "sources.h"
#include "texts.h"

namespace earshot {

namespace {

// `value` with every byte of its strings (member names included) that is not part of a
// well-formed UTF-8 sequence replaced by U+FFFD.
nlohmann::json replaceInvalidText(const nlohmann::json& value) {
  if (value.is_string()) return utf8::replaceInvalid(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& e : value) out.push_back(replaceInvalidText(e));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Names that differ only in bad bytes can become equal here, and the later one overwrites the
    // earlier: "\xFF" and "\xFE" both turn into U+FFFD.
    for (const auto& [k, e] : value.items()) out[utf8::replaceInvalid(k)] = replaceInvalidText(e);
    return out;
  }
  return value;
}

}  // namespace

void printJSON(const nlohmann::json& value, Output& out) {
  std::string line;
  try {
    // Indent -1 keeps the dump on one line, and newlines inside strings come out escaped, so the
    // one appended below is the only raw newline.
    line = replaceInvalidText(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    line.clear();  // no data: only the newline
  }
  line += '\n';
  out.write(line);
  out.flush();
}

void printError(const std::string& text, Output& out) {
  printJSON({{"error", text}}, out);
}

RunResult runTool(const std::vector<std::string>& arguments, AudioHardware& hardware,
                  ProcessNames& names, UuidSource& uuids, InputHold& hold, Output& out,
                  const texts::PlatformTexts& platform) {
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
  // A key that is not valid UTF-8 is never compared, so it gets the same reply as an unlisted one.
  if (utf8::isValid(key)) {
    for (const SourceEntry& e : list) {
      if (e.key == key) match = &e;  // the last equal key wins
    }
  }
  if (!match) {
    printError(texts::kSourceUnavailable, out);
    return {1, 0};
  }

  const AudioObjectID output =
      number(hardware, kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  const std::string defaultOutputName = stringValue(hardware, output, kAudioObjectPropertyName);

  // Searching back from position 0 can match only at the start, so this is a prefix test.
  if (key.rfind(texts::kDevicePrefix, 0) == 0) {
    if (match->label == defaultOutputName) {
      printError(platform.loopbackRefusal, out);
      return {1, 0};
    }
    printJSON({{"input", match->label}, {"output", defaultOutputName}}, out);
    return {0, 0};
  }
  return appCapture(key, defaultOutputName, hardware, uuids, hold, out, platform);
}

}  // namespace earshot
