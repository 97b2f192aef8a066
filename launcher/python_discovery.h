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

// What went wrong with the version probe of an executable candidate, as a note for the
// user; none when it passed, or when it answered that the interpreter is older than 3.10
// (exit status 1 and nothing on standard error). An interpreter that cannot start (its home
// is missing, say) also ends with status 1, but says why on standard error.
std::optional<std::string> probeFailure(const std::string& candidate, const ProbeOutcome& outcome);

// True when the candidate is executable and its version probe exits with status 0 within the
// probe bound. A probe that fails other than by the version's answer adds its note to
// `notes`, when given.
bool versionProbe(const std::string& candidate, FileSystem& files, ProbeRunner& probes,
                  std::vector<std::string>* notes = nullptr);

// The first accepted candidate's path exactly as listed, or none; the notes of the probes
// that failed before it in `notes`, when given.
std::optional<std::string> pythonPath(FileSystem& files, ProbeRunner& probes,
                                      const std::vector<std::string>& platformCandidates,
                                      std::vector<std::string>* notes = nullptr);

}  // namespace quillmere
