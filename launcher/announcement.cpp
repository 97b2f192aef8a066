#include "announcement.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// The scheme is searched for sixteen positions at a time: only a position that holds its first
// character and, 16 characters on, its last is compared with it.
constexpr std::size_t kLast = kScheme.size() - 1;
static_assert(std::endian::native == std::endian::little, "candidates are taken lowest first");

std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The scheme as two words and its last character.
const std::uint64_t kSchemeWords[2] = {load(kScheme.data()), load(kScheme.data() + 8)};
static_assert(kScheme.size() == 17);

bool isScheme(const char* p) {
  return load(p) == kSchemeWords[0] && load(p + 8) == kSchemeWords[1] && p[16] == kScheme[16];
}

// The path as the low six bytes of a word.
constexpr std::uint64_t kPathMask = 0xFFFFFFFFFFFFu;
const std::uint64_t kPathWord = [] {
  char word[8] = {};
  kPath.copy(word, kPath.size());
  return load(word);
}();
static_assert(kPath.size() == 6);

// Whether a match may begin at `p`: false when the text up to `end` rules one out. Most
// near misses fail here, without leaving the search.
bool mayBeginAt(const char* p, const char* end) {
  if (!isScheme(p)) return false;
  p += kScheme.size();
  const char* port = p;
  while (p < end && isDigit(*p)) ++p;
  if (p == end) return true;
  if (p == port) return false;
  if (end - p >= 8) return (load(p) & kPathMask) == kPathWord && isKeyChar(p[kPath.size()]);
  for (char c : kPath) {
    if (p == end) return true;
    if (*p++ != c) return false;
  }
  return p == end || isKeyChar(*p);
}

// Sixteen characters, compared all at once: each lane of a comparison is all ones or zero.
using Lanes = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kLanes = sizeof(Lanes);

Lanes loadLanes(const char* p) {
  Lanes lanes;
  std::memcpy(&lanes, p, sizeof lanes);
  return lanes;
}

// Of 32 positions from `p`, those that hold the scheme's first character, and those among them
// that also hold its last 16 characters on: all ones in each such position's byte, four words,
// lowest position first.
struct Hits {
  std::uint64_t firsts[4];
  std::uint64_t both[4];
};

Hits hitsAt(const char* p) {
  Hits hits;
  for (std::size_t k = 0; k < 2; ++k) {
    const auto firsts = loadLanes(p + k * kLanes) == static_cast<unsigned char>(kScheme[0]);
    const auto both =
        firsts & (loadLanes(p + k * kLanes + kLast) == static_cast<unsigned char>(kScheme[kLast]));
    std::memcpy(hits.firsts + 2 * k, &firsts, sizeof firsts);
    std::memcpy(hits.both + 2 * k, &both, sizeof both);
  }
  return hits;
}

// The first position among the candidates of the word at `p` (all ones in each candidate's
// byte) where a match may begin, or none.
const char* startAmong(const char* p, std::uint64_t candidates, const char* end) {
  while (candidates != 0) {
    const int bit = std::countr_zero(candidates);
    const char* candidate = p + bit / 8;
    if (mayBeginAt(candidate, end)) return candidate;
    candidates &= ~(std::uint64_t{0xFF} << bit);
  }
  return nullptr;
}

// The first position in [p, end) where a match may begin, or none when the scheme does not
// occur whole. Text without the scheme's first character is passed by memchr. From one on,
// blocks of 32 positions are tested 16 at a time (the first character and, 16 on, the last)
// as long as each block holds that first character: text dense with it, such as a line
// that begins with the scheme every few dozen characters, costs no memchr for each.
const char* findStart(const char* p, const char* end) {
  constexpr std::size_t kBlock = 2 * kLanes, kWord = sizeof(std::uint64_t);
  const auto left = [&] { return static_cast<std::size_t>(end - p); };
  while (left() >= kLast + kBlock) {
    p = static_cast<const char*>(std::memchr(p, kScheme[0], left() - kLast));
    if (!p) return nullptr;
    for (; left() >= kLast + kBlock; p += kBlock) {
      const Hits hits = hitsAt(p);
      if ((hits.both[0] | hits.both[1] | hits.both[2] | hits.both[3]) != 0) {
        for (std::size_t k = 0; k < 4; ++k) {
          if (const char* found = startAmong(p + k * kWord, hits.both[k], end)) return found;
        }
      }
      if ((hits.firsts[0] | hits.firsts[1] | hits.firsts[2] | hits.firsts[3]) == 0) {
        p += kBlock;
        break;
      }
    }
  }
  for (; left() >= kScheme.size(); ++p) {
    if (mayBeginAt(p, end)) return p;
  }
  return nullptr;
}

}  // namespace

// No character of a partial match after its first can begin a new match (the only 'h' is
// the scheme's first), so where a match under way fails the search goes on from the character
// that failed it.

// Runs the match under way over text[i..]. Stops at the end of the text, at the character
// after a complete match (the phase stays Key) or at the character that fails the match (the
// phase becomes Idle).
std::size_t AnnouncementFinder::advance(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  Phase phase = phase_;
  std::size_t index = index_;
  const auto stop = [&](Phase at) {
    phase_ = at;
    index_ = index;
    return i;
  };
  for (;;) {
    switch (phase) {
      case Phase::Idle:
        return stop(Phase::Idle);
      case Phase::Scheme:
      case Phase::Path: {
        const std::string_view literal = phase == Phase::Scheme ? kScheme : kPath;
        while (index < literal.size() && i < n && text[i] == literal[index]) ++i, ++index;
        if (index == literal.size()) {
          phase = phase == Phase::Scheme ? Phase::NeedPort : Phase::NeedKey;
          continue;
        }
        return stop(i == n ? phase : Phase::Idle);
      }
      case Phase::NeedPort:
      case Phase::Port: {
        const std::size_t from = i;
        while (i < n && isDigit(text[i])) ++i;
        if (i > from) phase = Phase::Port;
        if (i == n) return stop(phase);
        if (phase == Phase::Port && text[i] == kPath[0]) {
          ++i;
          phase = Phase::Path;
          index = 1;
          continue;
        }
        return stop(Phase::Idle);
      }
      case Phase::NeedKey:
      case Phase::Key: {
        const std::size_t from = i;
        while (i < n && isKeyChar(text[i])) ++i;
        if (i > from) phase = Phase::Key;
        return stop(phase == Phase::Key || i == n ? phase : Phase::Idle);
      }
    }
  }
}

// A text whose scheme is cut off by its end: the part of the scheme it ends with, if any, is
// kept as the match under way.
void AnnouncementFinder::keepSchemeStart(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  for (std::size_t i = std::max(from, n - std::min(n, kScheme.size() - 1)); i < n; ++i) {
    const std::string_view tail = text.substr(i);
    if (kScheme.substr(0, tail.size()) == tail) {
      phase_ = Phase::Scheme;
      index_ = tail.size();
      carried_.assign(tail);
      return;
    }
  }
}

std::optional<std::string> AnnouncementFinder::feed(std::string_view text) {
  std::size_t i = 0;
  std::size_t start = 0;  // where the match under way begins in `text`
  for (;;) {
    if (phase_ == Phase::Idle) {
      carried_.clear();
      const char* found = findStart(text.data() + i, text.data() + text.size());
      if (!found) {
        keepSchemeStart(text, i);
        return std::nullopt;
      }
      start = static_cast<std::size_t>(found - text.data());
      i = start + kScheme.size();
      phase_ = Phase::NeedPort;
    }
    i = advance(text, i);
    if (phase_ == Phase::Key) return carried_.append(text.substr(start, i - start));
    if (phase_ != Phase::Idle) {
      carried_.append(text.substr(start));
      return std::nullopt;
    }
  }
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
  // The text is the one copy of the chunk's bytes that is made.
  std::string data;
  data.reserve(carried.size() + chunk.size());
  data.append(carried).append(chunk);
  if (std::optional<std::string> text = take(std::move(data))) return *std::move(text);
  // Carried bytes that this chunk does not complete were no split character: they are dropped,
  // and the chunk stands on its own.
  if (!carried.empty()) {
    if (std::optional<std::string> text = take(std::string(chunk))) return *std::move(text);
  }
  return {};
}

}  // namespace quillmere
