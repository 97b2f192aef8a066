// Finding an interpreter of the oldest Python the server runs under (python_version.h), or a
// later one, at the fixed places.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace quillmere {

inline constexpr char kFrameworkVersions[] = "/Library/Frameworks/Python.framework/Versions";

// The interpreter candidates, in the order they are tried: the fixed places, the framework
// versions (entries beginning with "3.", greatest version first), then `platformCandidates`.
// `listing` is the framework versions directory's entries, or none.
std::vector<std::string> pythonCandidates(const std::optional<std::vector<std::string>>& listing,
                                          const std::vector<std::string>& platformCandidates);

// Compares two names reading runs of decimal digits as numbers; <0, 0 or >0.
int numericCompare(const std::string& a, const std::string& b);

// True when the candidate is executable and its version probe exits with status 0 within the
// probe bound.
bool versionProbe(const std::string& candidate, FileSystem& files, ProbeRunner& probes);

// The first accepted candidate's path exactly as listed, or none.
std::optional<std::string> pythonPath(FileSystem& files, ProbeRunner& probes,
                                      const std::vector<std::string>& platformCandidates);

}  // namespace quillmere
