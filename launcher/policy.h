// The launcher's bounds and request options: decisions of the launcher, handed to the
// platform interfaces with each call.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform.h"

namespace quillmere::policy {

// The server's standard output: a pipe large enough for a server that writes much before its
// announcement to run ahead of the launcher without waking it for every write, read in pieces
// small enough that each stays in the reader's cache while it is decoded and searched.
inline constexpr std::size_t kServerPipeSize = 1 << 20;
inline constexpr std::size_t kServerReadSize = 64 * 1024;
// The server must announce its address this long after its launch.
inline constexpr std::chrono::seconds kStartupLimit{20};
// A server still running this long after the terminate request while quitting is killed.
inline constexpr std::chrono::milliseconds kQuitBound{5000};
// An interpreter version probe still running after this long is killed and fails.
inline constexpr std::chrono::milliseconds kProbeBound{5000};
// Of what a failing version probe writes on standard error, this much goes into its note.
inline constexpr std::size_t kProbeErrorLimit = 4096;
// A browser that ends with a failure this soon after it was started for the page did not show
// it (a browser that cannot start fails within a second or two, even on a busy machine); the
// address is then shown in a window of the launcher. One that ends so later, or ends well
// (handing the page to its running instance), showed it.
inline constexpr std::chrono::milliseconds kBrowserWatch{10000};
// The self-test's page request: redirects followed, a minute at most, and never through a
// proxy, as the server is on the loopback interface.
inline const HttpOptions kPageProbe{std::chrono::seconds(60), true, "127.0.0.1,localhost,::1"};

}  // namespace quillmere::policy
