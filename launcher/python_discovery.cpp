#include "python_discovery.h"

#include <algorithm>

#include "policy.h"
#include "python_version.h"

namespace quillmere {
namespace {

const char* const kFixedCandidates[] = {"/opt/homebrew/bin/python3", "/usr/local/bin/python3"};
constexpr char kEntryPrefix[] = "3.";
constexpr char kEntrySuffix[] = "/bin/python3";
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
      if (name.compare(0, 2, kEntryPrefix) != 0) continue;
      candidates.push_back(std::string(kFrameworkVersions) + "/" + name + kEntrySuffix);
    }
  }
  candidates.insert(candidates.end(), platformCandidates.begin(), platformCandidates.end());
  return candidates;
}

bool versionProbe(const std::string& candidate, FileSystem& files, ProbeRunner& probes) {
  if (!files.isExecutable(candidate)) return false;
  const std::optional<int> status =
      probes.run(candidate, {"-c", kProbeProgram}, policy::kProbeBound);
  return status && *status == 0;
}

std::optional<std::string> pythonPath(FileSystem& files, ProbeRunner& probes,
                                      const std::vector<std::string>& platformCandidates) {
  for (const std::string& candidate :
       pythonCandidates(files.listDirectory(kFrameworkVersions), platformCandidates)) {
    if (versionProbe(candidate, files, probes)) return candidate;
  }
  return std::nullopt;
}

}  // namespace quillmere
