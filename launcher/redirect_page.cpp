/*
 * Turns the server address into an HTML page and a file path into a URL, escaping each input for
 * the place it lands in.
 */
#include "redirect_page.h"

#include "texts.h"

namespace quillmere {

namespace {

// One pass over the input, so the ampersands of added entities are not escaped again: "a&b" gives
// "a&amp;b".
std::string escapedForHTML(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string redirectPage(const std::string& address) {
  const std::string escaped = escapedForHTML(address);
  return texts::kRedirectPageStart + escaped + texts::kRedirectPageMiddle + escaped +
         texts::kRedirectPageEnd;
}

std::string fileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path) {
    // Unsigned, so bytes from 0x80 up still shift to a table index of 0 to 15; 0xC3 becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (unreserved(byte)) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xF];
    }
  }
  return url;
}

}  // namespace quillmere
