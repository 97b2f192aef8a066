/*
 * Works in two passes: first the indexes of the tap-reading sources that the given modules own,
 * then the record streams attached to one of those indexes.
 */
#include "reader_plan.h"

#include <algorithm>

namespace earshot::pulse {

std::vector<std::uint32_t> readersToEnd(const std::vector<SourceOutput>& outputs,
                                        const std::vector<Source>& sources,
                                        const std::vector<std::uint32_t>& modules) {
  std::vector<std::uint32_t> devices;
  for (const Source& s : sources) {
    // A source that names no tap is passed over even when a listed module owns it.
    if (!s.tap.empty() && std::find(modules.begin(), modules.end(), s.ownerModule) != modules.end())
      devices.push_back(s.index);
  }
  std::vector<std::uint32_t> readers;
  for (const SourceOutput& o : outputs) {
    if (std::find(devices.begin(), devices.end(), o.source) != devices.end())
      readers.push_back(o.index);
  }
  return readers;
}

}  // namespace earshot::pulse
