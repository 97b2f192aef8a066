// The page the browser is given instead of the server address: the address stays out of the
// browser's command line, which every user can read, and sits in a file only the user can.
#pragma once

#include <string>

namespace quillmere {

// The page that sends the browser on to `address` at once.
std::string redirectPage(const std::string& address);

// The file URL of the absolute `path`: every byte other than an unreserved character or the
// separator percent-encoded.
std::string fileURL(const std::string& path);

}  // namespace quillmere
