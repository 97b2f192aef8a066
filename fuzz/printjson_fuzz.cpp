// printJSON over arbitrary strings: one line that parses back to the same text, with every
// byte that is not well-formed UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "earshot/tool.h"

namespace {
class StringOutput : public earshot::Output {
 public:
  std::string text;
  int flushes = 0;
  void write(std::string_view bytes) override { text += bytes; }
  void flush() override { ++flushes; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string expected = utf8::replaceInvalid(input);
  // The text as a member name and value, and inside an array.
  StringOutput out;
  earshot::printJSON(nlohmann::json::array({nlohmann::json{{input, input}}, input}), out);
  if (out.flushes != 1 || out.text.empty() || out.text.back() != '\n') std::abort();
  if (out.text.find('\n') != out.text.size() - 1) std::abort();
  const nlohmann::json parsed = nlohmann::json::parse(out.text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 2) std::abort();
  if (parsed[0].size() != 1 || !parsed[0].contains(expected)) std::abort();
  if (parsed[0][expected] != expected || parsed[1] != expected) std::abort();
  // Replacing leaves the text as it was exactly when it is valid (each bad byte grows to
  // three): the checker's word-at-a-time path and the byte-by-byte replacer agree.
  if (utf8::isValid(input) != (expected == input)) std::abort();
  return 0;
}
