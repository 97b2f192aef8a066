// The announcement finder against the regular expression over all text so far, with the
// output cut into chunks at arbitrary places: the same address or none, at the same chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "launcher/announcement.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many cuts follow, each one byte long (a chunk length); the rest
  // is the server's output.
  const std::size_t cuts = std::min<std::size_t>(data[0] % 16, size - 1);
  std::vector<std::size_t> lengths(data + 1, data + 1 + cuts);
  std::string_view output(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);

  std::vector<std::string_view> chunks;
  for (std::size_t length : lengths) {
    const std::size_t n = std::min(length, output.size());
    chunks.push_back(output.substr(0, n));
    output.remove_prefix(n);
  }
  chunks.push_back(output);

  static const std::regex pattern("http://127\\.0\\.0\\.1:[0-9]+/\\?key=[A-Za-z0-9_-]+");
  quillmere::Utf8ChunkDecoder decoder;
  quillmere::AnnouncementFinder finder;
  std::string soFar;
  for (std::string_view chunk : chunks) {
    if (chunk.empty()) continue;  // the reader never hands on an empty chunk
    const std::string text = decoder.decode(chunk);
    soFar += text;
    const std::optional<std::string> found = finder.feed(text);
    std::smatch m;
    const bool expected = std::regex_search(soFar, m, pattern);
    if (found.has_value() != expected) std::abort();
    if (expected) {
      if (*found != m.str()) std::abort();
      break;
    }
  }
  return 0;
}
