// The launcher's bounds and request options: decisions of the launcher, handed to the
// platform interfaces with each call.
#pragma once

#include <chrono>

#include "platform.h"

namespace quillmere::policy {

// The server must announce its address this long after its launch.
inline constexpr std::chrono::seconds kStartupLimit{20};
// A server still running this long after the terminate request while quitting is killed.
inline constexpr std::chrono::milliseconds kQuitBound{5000};
// An interpreter version probe still running after this long is killed and fails.
inline constexpr std::chrono::milliseconds kProbeBound{5000};
// The self-test's page request: redirects followed, a minute at most, and never through a
// proxy, as the server is on the loopback interface.
inline const HttpOptions kPageProbe{std::chrono::seconds(60), true, "127.0.0.1,localhost,::1"};

}  // namespace quillmere::policy
