// A new private directory for a test, under $TMPDIR as the end-to-end tests make theirs
// (/tmp without it).
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

namespace testing_support {

inline std::string makeTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  return made ? made : "";
}

}  // namespace testing_support
