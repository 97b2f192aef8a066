// Strict UTF-8 checks shared by both programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool isValid(std::string_view text);

// Length of the longest suffix of `text` that is the start of a well-formed sequence still
// missing bytes (0 to 3). Such a suffix may be completed by the bytes that follow.
std::size_t incompleteTail(std::string_view text);

// `text` cut to at most `limit` bytes, never inside a well-formed sequence: a character the
// limit would split is left out whole.
std::string_view cut(std::string_view text, std::size_t limit);

// `text` with every byte that is not part of a well-formed sequence replaced by U+FFFD.
std::string replaceInvalid(std::string_view text);

}  // namespace utf8
