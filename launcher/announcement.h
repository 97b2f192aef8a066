// Finding the server address in the server's standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// Finds the leftmost match of  http://127\.0\.0\.1:[0-9]+/\?key=[A-Za-z0-9_-]+  in text
// that arrives piece by piece, as soon as the text so far holds one. The key runs as far as
// the text so far allows. Time is linear in the text; only a match under way at the end of a
// piece is kept, and no character is copied unless it is part of one.
class AnnouncementFinder {
 public:
  // Appends `text`; returns the address when the text so far first holds a match.
  std::optional<std::string> feed(std::string_view text);

 private:
  enum class Phase { Idle, Scheme, NeedPort, Port, Path, NeedKey, Key };
  std::size_t advance(std::string_view text, std::size_t i);
  void keepSchemeStart(std::string_view text, std::size_t from);

  Phase phase_ = Phase::Idle;
  std::size_t index_ = 0;  // characters of the current literal matched
  std::string carried_;    // the match under way, from pieces before this one
};

// Splits a byte stream into UTF-8 text chunk by chunk. A chunk that ends inside a
// multi-byte character keeps those bytes for the next one. When the next chunk does not
// complete them, they are dropped and that chunk is decoded alone, so carrying never loses a
// chunk that is valid in itself; a chunk that is not valid UTF-8 in itself gives empty text
// and is dropped.
class Utf8ChunkDecoder {
 public:
  std::string decode(std::string_view chunk);

 private:
  // `data` without its incomplete tail, which is kept, or none when the rest is not valid.
  std::optional<std::string> take(std::string data);

  std::string pending_;
};

}  // namespace quillmere
