/*
 * Lists the places where a Python may be installed and runs a small version check on each until
 * one passes. pythonPath drives this: pythonCandidates puts the paths in order, versionProbe runs
 * one through the caller's ProbeRunner, and probeFailure turns a bad outcome into a note. Nothing
 * is kept between calls, so each search probes again, and candidates after the accepted one are
 * not run.
 */
#include "python_discovery.h"

#include <algorithm>

#include "policy.h"
#include "python_version.h"
#include "texts.h"

namespace quillmere {
namespace {

const char* const kFixedCandidates[] = {"/opt/homebrew/bin/python3", "/usr/local/bin/python3"};
constexpr char kEntryPrefix[] = "3.";
constexpr char kEntrySuffix[] = "/bin/python3";
// The macros are string literals and join here to "(3,10)", which Python compares as a tuple with
// its own version: 3.9 exits 1 and 3.12 exits 0.
constexpr char kProbeProgram[] = "import sys; sys.exit(0 if sys.version_info >= (" QM_PYTHON_MAJOR
                                 "," QM_PYTHON_MINOR ") else 1)";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

int numericCompare(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::size_t is = i, js = j;  // skip leading zeros: runs compare by value
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // With leading zeros gone the longer run is the larger number, so 3.9 sorts below 3.10 (one
      // digit against two). No run is converted to an integer, so a long one cannot overflow.
      if (ie - is != je - js) return ie - is < je - js ? -1 : 1;
      const int c = a.compare(is, ie - is, b, js, je - js);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // One name is used up: the longer is greater, so "3.13t" comes above "3.13".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::vector<std::string> pythonCandidates(const std::optional<std::vector<std::string>>& listing,
                                          const std::vector<std::string>& platformCandidates) {
  std::vector<std::string> candidates(std::begin(kFixedCandidates), std::end(kFixedCandidates));
  if (listing) {
    std::vector<std::string> names = *listing;
    // Stable, so names that compare equal keep their listing order.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return numericCompare(a, b) > 0;
    });
    for (const std::string& name : names) {
      // Skips names such as "Current"; one shorter than the prefix, even "3", is compared whole
      // and fails to match.
      if (name.compare(0, 2, kEntryPrefix) != 0) continue;
      candidates.push_back(std::string(kFrameworkVersions) + "/" + name + kEntrySuffix);
    }
  }
  candidates.insert(candidates.end(), platformCandidates.begin(), platformCandidates.end());
  return candidates;
}

std::optional<std::string> probeFailure(const std::string& candidate, const ProbeOutcome& outcome) {
  const std::string subject = texts::kProbeBefore + candidate;
  switch (outcome.end) {
    case ProbeOutcome::End::NotStarted:
      return subject + texts::kProbeNotStarted + outcome.error + ".";
    case ProbeOutcome::End::Overran:
      return subject + texts::kProbeOverranBefore +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::seconds>(policy::kProbeBound).count()) +
             texts::kProbeOverranAfter;
    case ProbeOutcome::End::Signalled:
      return subject + texts::kProbeSignalled + std::to_string(outcome.code) + ".";
    case ProbeOutcome::End::Exited:
      break;
  }
  if (outcome.code == 0) return std::nullopt;
  if (outcome.code == 1 && outcome.errorOutput.empty()) return std::nullopt;  // too old
  std::string note = subject + texts::kProbeExited + std::to_string(outcome.code) + ".";
  if (!outcome.errorOutput.empty()) {
    std::string output = outcome.errorOutput;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    note += texts::kProbeWrote + output;
  }
  return note;
}

bool versionProbe(const std::string& candidate, FileSystem& files, ProbeRunner& probes,
                  std::vector<std::string>* notes) {
  // A path that is not executable is passed over before the probe, so it leaves no note.
  if (!files.isExecutable(candidate)) return false;
  const ProbeOutcome outcome =
      probes.run(candidate, {"-c", kProbeProgram}, policy::kProbeBound, policy::kProbeErrorLimit);
  if (notes) {
    if (std::optional<std::string> failure = probeFailure(candidate, outcome)) {
      notes->push_back(std::move(*failure));
    }
  }
  // An interpreter that is too old is refused here though it left no note, so false with empty
  // notes is possible.
  return outcome.end == ProbeOutcome::End::Exited && outcome.code == 0;
}

std::optional<std::string> pythonPath(FileSystem& files, ProbeRunner& probes,
                                      const std::vector<std::string>& platformCandidates,
                                      std::vector<std::string>* notes) {
  // The list is a temporary that the loop keeps alive; the accepted path is returned as a copy.
  for (const std::string& candidate :
       pythonCandidates(files.listDirectory(kFrameworkVersions), platformCandidates)) {
    if (versionProbe(candidate, files, probes, notes)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quillmere
