#include "announcement.h"

#include <cstring>

#include "common/utf8.h"

namespace quillmere {
namespace {

constexpr std::string_view kScheme = "http://127.0.0.1:";
constexpr std::string_view kPath = "/?key=";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isKeyChar(char c) {
  return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

}  // namespace

// No character of a partial match after its first can begin a new match (the only 'h' is
// the first), so a failed character either restarts the match or leaves none under way.
void AnnouncementFinder::restart(char c) {
  candidate_.clear();
  if (c == kScheme[0]) {
    phase_ = Phase::Scheme;
    index_ = 1;
    candidate_.push_back(c);
  } else {
    phase_ = Phase::Idle;
    index_ = 0;
  }
}

std::optional<std::string> AnnouncementFinder::feed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (phase_) {
      case Phase::Idle: {
        // Nothing under way: only the scheme's first character can start a match.
        const void* next = std::memchr(text.data() + i, kScheme[0], text.size() - i);
        if (!next) return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
        restart(text[i]);
        continue;
      }
      case Phase::Scheme:
        if (c != kScheme[index_]) break;
        candidate_.push_back(c);
        if (++index_ == kScheme.size()) phase_ = Phase::NeedPort;
        continue;
      case Phase::NeedPort:
      case Phase::Port:
        if (isDigit(c)) {
          candidate_.push_back(c);
          phase_ = Phase::Port;
          continue;
        }
        if (phase_ == Phase::Port && c == kPath[0]) {
          candidate_.push_back(c);
          phase_ = Phase::Path;
          index_ = 1;
          continue;
        }
        break;
      case Phase::Path:
        if (c != kPath[index_]) break;
        candidate_.push_back(c);
        if (++index_ == kPath.size()) phase_ = Phase::NeedKey;
        continue;
      case Phase::NeedKey:
      case Phase::Key:
        if (isKeyChar(c)) {
          candidate_.push_back(c);
          phase_ = Phase::Key;
          continue;
        }
        if (phase_ == Phase::Key) return candidate_;
        break;
    }
    restart(c);
  }
  if (phase_ == Phase::Key) return candidate_;
  return std::nullopt;
}

std::optional<std::string> Utf8ChunkDecoder::take(std::string data) {
  const std::size_t tail = utf8::incompleteTail(data);
  if (!utf8::isValid(std::string_view(data).substr(0, data.size() - tail))) return std::nullopt;
  pending_ = data.substr(data.size() - tail);
  data.resize(data.size() - tail);
  return data;
}

std::string Utf8ChunkDecoder::decode(std::string_view chunk) {
  std::string carried = std::move(pending_);
  pending_.clear();
  if (std::optional<std::string> text = take(carried + std::string(chunk))) return *text;
  // Carried bytes that this chunk does not complete were no split character: they are dropped,
  // and the chunk stands on its own.
  if (!carried.empty()) {
    if (std::optional<std::string> text = take(std::string(chunk))) return *text;
  }
  return {};
}

}  // namespace quillmere
