#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/utf8.h"

namespace {

TEST(Utf8, ValidityIsStrict) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t tail;
  } cases[] = {
      {"", true, 0},
      {"plain ascii", true, 0},
      {"gr\xC3\xBC\xC3\x9F", true, 0},
      {"\xE2\x82\xAC", true, 0},
      {"\xF0\x9F\x8E\xB5", true, 0},
      {"\xE2\x82", false, 2},  // euro sign missing its last byte
      {"a\xF0\x9F\x8E", false, 3},
      {"a\xC3", false, 1},
      {"\xC0\xAF", false, 0},          // overlong
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xFF", false, 0},
      {"\x80", false, 0},
      {"\xE0\x80", false, 0},  // can never become valid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::isValid(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8::incompleteTail(c.text), c.tail) << testing::PrintToString(c.text);
  }
}

// Long ASCII runs are checked a word at a time: a sequence at any offset around the word
// boundaries is judged as on its own.
TEST(Utf8, SequencesAnywhereInLongAsciiRuns) {
  const struct {
    std::string sequence;
    bool valid;
  } sequences[] = {{"\xC3\xBC", true},  {"\xF0\x9F\x8E\xB5", true},   {"\xE2\x82", false},
                   {"\xC0\xAF", false}, {"\xED\xA0\x80", false},      {"\x80", false},
                   {"\xFF", false},     {std::string(1, '\0'), true}, {"\x7F", true}};
  for (const auto& s : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 16}) {
        const std::string text = std::string(before, 'a') + s.sequence + std::string(after, 'b');
        EXPECT_EQ(utf8::isValid(text), s.valid) << testing::PrintToString(text);
      }
    }
  }
}

// Well-formed by decoding: each sequence's code point is neither overlong, a surrogate nor
// above U+10FFFF.
bool decodes(const std::string& text) {
  static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t point;
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, point = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Every string of up to three bytes, and four-byte strings of every lead and second byte, after
// ASCII of each length around a word and before some more: judged as by decoding.
TEST(Utf8, ValidityAgreesWithDecodingForEveryShortString) {
  std::size_t wrong = 0;
  std::string text;
  const auto check = [&] {
    if (utf8::isValid(text) != decodes(text) && ++wrong <= 5) {
      ADD_FAILURE() << testing::PrintToString(text);
    }
  };
  for (std::size_t before : {0, 7, 9}) {
    for (const std::string after : {"", "x"}) {
      const std::string prefix(before, 'a');
      for (int a = 0; a < 256; ++a) {
        for (int b = -1; b < 256; ++b) {
          for (int c = -1; c < 256; ++c) {
            if (b < 0 && c >= 0) continue;
            text = prefix + char(a);
            if (b >= 0) text += char(b);
            if (c >= 0) text += char(c);
            text += after;
            check();
          }
        }
      }
      for (int a = 0xF0; a < 0x100; ++a) {
        for (int b = 0; b < 256; ++b) {
          for (int c : {0x7F, 0x80, 0xBF, 0xC0}) {
            for (int d : {-1, 0x7F, 0x80, 0xBF, 0xC0}) {
              text = prefix + char(a) + char(b) + char(c);
              if (d >= 0) text += char(d);
              text += after;
              check();
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

// Runs of two-byte characters are checked four at a time: any byte of such a run, at any
// offset, set to each value, is judged as by decoding.
TEST(Utf8, EveryByteOfARunOfTwoByteCharacters) {
  std::size_t wrong = 0;
  for (std::size_t before : {0, 1}) {
    for (std::size_t characters : {4, 5, 8, 9}) {
      std::string run(before, 'a');
      for (std::size_t c = 0; c < characters; ++c) run += "\xC3\xA9";
      for (std::size_t at = 0; at < run.size(); ++at) {
        for (int value = 0; value < 256; ++value) {
          std::string text = run;
          text[at] = static_cast<char>(value);
          if (utf8::isValid(text) != decodes(text) && ++wrong <= 5) {
            ADD_FAILURE() << testing::PrintToString(text);
          }
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Utf8, ReplaceInvalidReplacesEachBadByte) {
  EXPECT_EQ(utf8::replaceInvalid("ok \xC3\xBC"), "ok \xC3\xBC");
  EXPECT_EQ(utf8::replaceInvalid("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8::replaceInvalid("\xE2\x82"
                                 "x"),
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "x");
  EXPECT_TRUE(utf8::isValid(utf8::replaceInvalid("\xC0\xAF\xED\xA0\x80\xF4\x90")));
}

}  // namespace

TEST(Utf8, ACutNeverSplitsACharacter) {
  const std::string emoji = "\xF0\x9F\x8E\xB5";  // U+1F3B5, four bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"ab" + emoji, 3, "ab"},
      {"ab" + emoji, 5, "ab"},
      {"ab" + emoji, 6, "ab" + emoji},
      {"a\xC3\xA9", 2, "a"},  // é cut after its lead byte
      {"a\xE2\x82\xAC"
       "b",
       3, "a"},  // €
      {"a\xE2\x82\xAC"
       "b",
       4, "a\xE2\x82\xAC"},
      {"a\xF0\x9F"
       "b",
       3, "a\xF0\x9F"},  // no character to split: the bytes stay as they are
      {"a\x80\x80\x80", 2, "a\x80"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8::cut(c.text, c.limit), c.kept)
        << testing::PrintToString(c.text) << " at " << c.limit;
  }
}
