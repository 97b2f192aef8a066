#include "utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Length of the run of ASCII bytes at the start of `text`, taken eight bytes at a time; the
// last partial word and the word holding the first non-ASCII byte are left to the caller.
std::size_t asciiWords(std::string_view text) {
  std::size_t i = 0;
  while (text.size() - i >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += sizeof word;
  }
  return i;
}

// Length of the run of two-byte sequences at the start of `text`, taken four at a time; the
// rest is left to the caller. In each word the even bytes must be 0xC2-0xDF, the odd ones
// continuation bytes.
std::size_t twoByteWords(std::string_view text) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr std::uint64_t kFormMask = 0xC0E0C0E0C0E0C0E0ULL, kForm = 0x80C080C080C080C0ULL;
  // A lead byte 0xC0 or 0xC1 (overlong) has none of the bits 0x1E.
  constexpr std::uint64_t kLeadBits = 0x001E001E001E001EULL;
  constexpr std::uint64_t kLeadCarry = 0x00FF00FF00FF00FFULL, kLeadSet = 0x0100010001000100ULL;
  std::size_t i = 0;
  while (text.size() - i >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kFormMask) != kForm) break;
    if ((((word & kLeadBits) + kLeadCarry) & kLeadSet) != kLeadSet) break;
    i += sizeof word;
  }
  return i;
}

// Length of the well-formed sequence at the start of `text`, 0 when there is none. With
// `allowTruncated`, a valid but incomplete sequence that runs to the end of `text` counts
// as its length so far, negated.
int sequenceAt(std::string_view text, bool allowTruncated) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return allowTruncated ? -i : 0;
    const unsigned char b = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
  }
  return length;
}

}  // namespace

bool isValid(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      i += 1 + asciiWords(text.substr(i + 1));
      while (i < text.size() && byte(i) < 0x80) ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Two bytes, the most common form outside ASCII, checked here without a call.
      if (text.size() - i < 2 || (byte(i + 1) & 0xC0) != 0x80) return false;
      i += 2 + twoByteWords(text.substr(i + 2));
    } else {
      const int n = sequenceAt(text.substr(i), false);
      if (n <= 0) return false;
      i += static_cast<std::size_t>(n);
    }
  }
  return true;
}

std::size_t incompleteTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t start = text.size() - back;
    const unsigned char b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return sequenceAt(text.substr(start), true) < 0 ? back : 0;
  }
  return 0;
}

std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::string_view kept = text.substr(0, limit);
  // Only a character the whole text completes is left out; bytes that form none stay the
  // invalid bytes they are.
  const std::size_t tail = incompleteTail(kept);
  if (tail > 0 && sequenceAt(text.substr(limit - tail), false) > 0) {
    return kept.substr(0, limit - tail);
  }
  return kept;
}

std::string replaceInvalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const int n = sequenceAt(text.substr(i), false);
    if (n > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace utf8
