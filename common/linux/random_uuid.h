// Random RFC 4122 version 4 UUIDs in canonical upper-case text (Linux: getrandom).
#pragma once

#include <string>

namespace common {

std::string randomUuid();

}  // namespace common
