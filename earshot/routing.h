// Where a stream that a capture moved played before, and where it goes back. The record lives
// in the sound server beside the capture's own objects, so that whichever run ends last, or a
// later run that finds what a killed run left, puts the stream back where it played.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace earshot {

// A stream followed the default output (`output` empty), or was pinned to the output named.
struct StreamOrigin {
  std::string output;
  bool followsDefault() const { return output.empty(); }
  bool operator==(const StreamOrigin&) const = default;
};

// The origin of a stream found playing on `output` while `defaultOutput` is the default.
StreamOrigin originOf(const std::string& output, const std::string& defaultOutput);

// The text an origin is recorded as in the server, and back: nullopt for a text no run wrote.
std::string originText(const StreamOrigin& origin);
std::optional<StreamOrigin> parseOrigin(std::string_view text);

// The output a released stream goes to: the one it was pinned to while that still exists,
// else the default output of the moment (a stream with no record followed the default).
// Empty when there is neither.
std::string returnOutput(const std::optional<StreamOrigin>& origin,
                         const std::vector<std::string>& outputs, const std::string& defaultOutput);

}  // namespace earshot
