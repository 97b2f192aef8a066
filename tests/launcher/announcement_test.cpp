/*
 * Tests a finder that picks a local address with its key out of text arriving in pieces, and a
 * decoder that turns byte chunks into valid UTF-8. Both keep state from one chunk to the next, so
 * a test feeds the chunks in order to a single object. Hand-written cases pin the edges of the
 * finder; two further tests compare it with std::regex_search, on random pieces and at each
 * alignment and cut of chosen texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "launcher/announcement.h"

namespace quillmere {
namespace {

// Stops at the first match, as later chunks must not change it. With no match in any chunk the
// result is nullopt.
std::optional<std::string> findIn(const std::vector<std::string>& chunks) {
  AnnouncementFinder finder;
  for (const std::string& chunk : chunks) {
    if (auto found = finder.feed(chunk)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> eachCharacter(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

TEST(AnnouncementFinder, FindsTheLeftmostMatchAsSoonAsTheTextHoldsOne) {
  const std::string url = "http://127.0.0.1:8123/?key=Ab_9-z";
  struct Case {
    std::vector<std::string> chunks;
    std::optional<std::string> expected;
  } cases[] = {
      {{url + "\n"}, url},
      {{"Serving at " + url + "&x=1 now\n"}, url},
      {{"warning: slow disk\n", "log line\n" + url + ".\n"}, url},
      {{"http://127.0.0.1:81", "23/?key=Ab_9-z\n"}, url},
      {{"http://127.0.0.1:8123/?key=", "Ab_9-z"}, url},
      {{url + " " + "http://127.0.0.1:1/?key=second"}, url},
      {{"http://127.0.0.1:1/?key=first\n", url}, "http://127.0.0.1:1/?key=first"},
      // A match is taken when the chunk holding its first key characters arrives.
      {{"http://127.0.0.1:8123/?key=Ab", "_9-z"}, "http://127.0.0.1:8123/?key=Ab"},
      {{"http://localhost:8123/?key=abc\n"}, std::nullopt},
      {{"http://127.0.0.1:8123/\n"}, std::nullopt},
      {{"http://127.0.0.1:8123/?key=\n"}, std::nullopt},
      {{"http://127.0.0.1:/?key=abc\n"}, std::nullopt},
      {{"https://127.0.0.1:8123/?key=abc"}, std::nullopt},
      {{"http://127.0.0.1:80http://127.0.0.1:5/?key=k"}, "http://127.0.0.1:5/?key=k"},
      {{"hhttp://127.0.0.1:5/?kehttp://127.0.0.1:6/?key=k"}, "http://127.0.0.1:6/?key=k"},
      {{"http://127x0.0.1:5/?key=k http://127.0.0.1:7/?key=ok"}, "http://127.0.0.1:7/?key=ok"},
      // Pieces that end inside the scheme, and matches under way that the next piece ends.
      {{"log http://127.0", ".0.1:5/?key=k"}, "http://127.0.0.1:5/?key=k"},
      {{"hhttp://12", "7.0.0.1:5/?key=k"}, "http://127.0.0.1:5/?key=k"},
      {{"x h", "ttp://127.0.0.1:5/?key=k"}, "http://127.0.0.1:5/?key=k"},
      {{"http://127.0.0.1:5/?k", "x http://127.0.0.1:6/?key=k"}, "http://127.0.0.1:6/?key=k"},
      {{"http://127.0.0.1:5", "http://127.0.0.1:6/?key=k"}, "http://127.0.0.1:6/?key=k"},
      {{"http://127.0.0.1:", "", "5", "/?key=k"}, "http://127.0.0.1:5/?key=k"},
      {{"http://127.0.0.1:99/ x http://127.0.0.1:99/ x", "http://127.0.0.1:99/"}, std::nullopt},
      {eachCharacter(url + "\n"), "http://127.0.0.1:8123/?key=A"},
  };
  // Fed one character at a time, the URL gives key=A: the match is complete with its first key
  // character.
  for (const Case& c : cases) {
    EXPECT_EQ(findIn(c.chunks), c.expected) << testing::PrintToString(c.chunks);
  }
}

// Against the regular expression over all text so far, checked after every chunk.
TEST(AnnouncementFinder, AgreesWithTheRegularExpressionOnRandomChunking) {
  const std::regex pattern("http://127\\.0\\.0\\.1:[0-9]+/\\?key=[A-Za-z0-9_-]+");
  // Mostly fragments of the address, so that random joins often give a match or come close to one.
  const std::vector<std::string> pieces = {
      "http://", "127.0.0.1",         ":",  "80",   "/?key=", "k3y", "-_", " ", "\n", "h",
      "127",     "http://127.0.0.1:", "/?", "key=", ".",      "x",   "0",  "?"};
  // A fixed seed makes a failing round repeat.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> chunks;
    // One to six chunks of zero to four pieces each, so empty chunks occur too.
    const int count = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < count; ++c) {
      std::string chunk;
      const int parts = static_cast<int>(random() % 5);
      for (int p = 0; p < parts; ++p) chunk += pieces[random() % pieces.size()];
      chunks.push_back(chunk);
    }
    std::optional<std::string> expected;
    std::string soFar;
    for (const std::string& chunk : chunks) {
      soFar += chunk;
      std::smatch m;
      // The first chunk that completes a match settles the answer. If "-_" only comes in the chunk
      // after "k3y", the expected key is k3y.
      if (std::regex_search(soFar, m, pattern)) {
        expected = m.str();
        break;
      }
    }
    ASSERT_EQ(findIn(chunks), expected) << testing::PrintToString(chunks);
  }
}

// The search takes the text a word and a block of words at a time: the address at every
// place within them, after every kind of near miss, in one piece and cut anywhere in two.
TEST(AnnouncementFinder, AgreesWithTheRegularExpressionAtEveryAlignment) {
  const std::regex pattern("http://127\\.0\\.0\\.1:[0-9]+/\\?key=[A-Za-z0-9_-]+");
  const std::string url = "http://127.0.0.1:8123/?key=Ab_9-z";
  // In the address the colon before the port stands 16 places after the h. The last two fillers
  // repeat that spacing without an address, to draw a block-wise search into false starts; the
  // second breaks off the address at different parts.
  const std::string fillers[] = {
      std::string(80, 'x'),
      "http://127.0.0.1:99/ x http://127.0.0.1:8/?key= http://127.0.0.1:/?key=a http://127.0.0.1:",
      std::string(16, 'h') + std::string(16, ':') + std::string(16, 'h') + std::string(16, ':'),
      "h234567890123456:h234567890123456:hhttp://127.0.0.1:4h",
  };
  for (const std::string& filler : fillers) {
    // Each length from 0 to the whole filler moves the address one place further along.
    for (std::size_t length = 0; length <= filler.size(); ++length) {
      const std::string text = filler.substr(0, length) + url + " done";
      std::smatch m;
      std::optional<std::string> expected;
      if (std::regex_search(text, m, pattern)) expected = m.str();
      ASSERT_EQ(findIn({text}), expected) << text;
      for (std::size_t cut = 1; cut < text.size(); ++cut) {
        const std::string first = text.substr(0, cut);
        // A match already in the first piece stands, even with its key cut short: a cut after
        // "key=A" gives key=A. Otherwise the two pieces together must give what the whole text
        // gives.
        std::optional<std::string> early;
        if (std::regex_search(first, m, pattern)) early = m.str();
        ASSERT_EQ(findIn({first, text.substr(cut)}), early ? early : expected) << first;
      }
    }
  }
}

// C3 is held back until A9 completes it, and E2 82 until AC does. FF occurs nowhere in UTF-8, so
// that chunk is lost whole, "bad " included, but the next one decodes normally.
TEST(Utf8ChunkDecoder, CarriesASplitCharacterAndDropsInvalidChunks) {
  Utf8ChunkDecoder decoder;
  EXPECT_EQ(decoder.decode("caf\xC3"), "caf");
  EXPECT_EQ(decoder.decode("\xA9 ok"), "\xC3\xA9 ok");
  EXPECT_EQ(decoder.decode("\xE2\x82"), "");
  EXPECT_EQ(decoder.decode("\xAC!"), "\xE2\x82\xAC!");
  EXPECT_EQ(decoder.decode("bad \xFF chunk"), "");
  EXPECT_EQ(decoder.decode("next"), "next");
}

// Carried bytes that the next chunk does not complete never cost that chunk: it is decoded
// alone, as it would be without carrying.
TEST(Utf8ChunkDecoder, BytesTheNextChunkDoesNotCompleteAreDroppedAndTheChunkStands) {
  // E9, a whole letter in Latin-1, opens a three-byte character in UTF-8. It is therefore carried,
  // then dropped when a line end follows. In the last case the chunk fails even without the
  // carried C3, and nothing is left over to spoil "z".
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;
  } cases[] = {
      {"unfinished character, then a line",
       {"log caf\xC3", "X http://127.0.0.1:5/?key=abc\n"},
       {"log caf", "X http://127.0.0.1:5/?key=abc\n"}},
      {"Latin-1, then a line", {"caf\xE9", "\nok\n"}, {"caf", "\nok\n"}},
      {"one byte each", {"\xC3", "x", "y"}, {"", "x", "y"}},
      {"the chunk ends in a split character of its own",
       {"\xF0\x9F", "a\xC3", "\xA9"},
       {"", "a", "\xC3\xA9"}},
      {"the chunk is invalid in itself too", {"\xC3", "x\xFF", "z"}, {"", "", "z"}},
  };
  for (const Case& c : cases) {
    // One decoder for all chunks of a case, since the carried bytes live in it; a new one for the
    // next case.
    Utf8ChunkDecoder decoder;
    std::vector<std::string> texts;
    for (const std::string& chunk : c.chunks) texts.push_back(decoder.decode(chunk));
    EXPECT_EQ(texts, c.texts) << c.name;
  }
}

}  // namespace
}  // namespace quillmere
