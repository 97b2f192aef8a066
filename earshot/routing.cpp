/*
 * Turns a stream's origin into text and back, and picks the output the stream returns to, with an
 * empty output name standing for the default throughout.
 */
#include "routing.h"

#include <algorithm>

namespace earshot {
namespace {

constexpr std::string_view kFollowsDefault = "default";
constexpr std::string_view kPinned = "output:";

}  // namespace

StreamOrigin originOf(const std::string& output, const std::string& defaultOutput) {
  return {output == defaultOutput ? std::string() : output};
}

std::string originText(const StreamOrigin& origin) {
  if (origin.followsDefault()) return std::string(kFollowsDefault);
  // The prefix keeps an output that is itself named "default" distinct: it is recorded as
  // "output:default", which parseOrigin reads back as pinned.
  return std::string(kPinned) + origin.output;
}

std::optional<StreamOrigin> parseOrigin(std::string_view text) {
  if (text == kFollowsDefault) return StreamOrigin{};
  // A bare "output:" is refused, since its empty name would read as following the default.
  if (text.starts_with(kPinned) && text.size() > kPinned.size()) {
    return StreamOrigin{std::string(text.substr(kPinned.size()))};
  }
  return std::nullopt;
}

std::string returnOutput(const std::optional<StreamOrigin>& origin,
                         const std::vector<std::string>& outputs,
                         const std::string& defaultOutput) {
  const auto exists = [&](const std::string& name) {
    return !name.empty() && std::find(outputs.begin(), outputs.end(), name) != outputs.end();
  };
  if (origin && exists(origin->output)) return origin->output;
  return exists(defaultOutput) ? defaultOutput : std::string();
}

}  // namespace earshot
