/*
 * Checks a client's claimed PID against what the host reports, then folds streams into process
 * objects. A PID that passes claimedPid can become a stream's pid, from which processOf derives
 * the object ID that processesOf merges on. No state is kept between calls.
 */
#include "processes.h"

#include <algorithm>

#include "object_ids.h"

namespace earshot {

std::optional<std::uint32_t> decimal(const std::string& text) {
  // 4294967295 has ten digits, so the 64-bit sum cannot wrap before the range check, which refuses
  // 4294967296.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> claimedPid(const ProcessClaim& claim, HostFacts& host) {
  const std::optional<std::uint32_t> pid = decimal(claim.pid);
  if (!pid || *pid == 0 || claim.binary.empty() || claim.host.empty()) return std::nullopt;
  if (!claim.machineId.empty()) {
    const std::string ours = host.machineId();
    // A machine ID missing on either side decides nothing; the host name must match in every case.
    if (!ours.empty() && claim.machineId != ours) return std::nullopt;
  }
  if (claim.host != host.hostName()) return std::nullopt;
  if (const std::string executable = host.executableName(*pid); !executable.empty()) {
    return executable == claim.binary ? pid : std::nullopt;
  }
  const std::string comm = host.shortName(*pid);
  // An empty short name must be ruled out first, since every string starts with the empty one.
  return !comm.empty() && claim.binary.starts_with(comm) ? pid : std::nullopt;
}

ProcessInfo processOf(const OutputStream& stream) {
  ProcessInfo process;
  process.runningOutput = stream.running;
  // A PID above the mask would not fit beside the kind bits of the ID, so that stream is
  // identified by its number.
  if (stream.pid && *stream.pid != 0 && *stream.pid <= kServerNumberMask) {
    process.id = kProcessByPid | *stream.pid;
    process.pid = *stream.pid;
    return process;
  }
  process.id = kProcessByStream | (stream.number & kServerNumberMask);
  process.pid = process.id;
  process.name = stream.name;
  return process;
}

std::vector<ProcessInfo> processesOf(const std::vector<OutputStream>& streams) {
  std::vector<ProcessInfo> processes;
  for (const OutputStream& s : streams) {
    const ProcessInfo stream = processOf(s);
    const auto it = std::find_if(processes.begin(), processes.end(),
                                 [&](const ProcessInfo& p) { return p.id == stream.id; });
    if (it == processes.end()) {
      processes.push_back(stream);
    } else {
      it->runningOutput = it->runningOutput || stream.runningOutput;
    }
  }
  return processes;
}

}  // namespace earshot
