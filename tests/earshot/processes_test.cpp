// Whose a stream is: the claim rule over this host's facts, and the grouping of streams into
// process objects, for every backend alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "earshot/linux/posix_platform.h"
#include "earshot/object_ids.h"
#include "earshot/processes.h"

namespace earshot {
namespace {

// Host "here", machine "m1"; PID 700 runs "player", PID 800 another user's "longer-player-name"
// (its executable cannot be read, its short name is cut to 15 bytes).
class FakeHost : public HostFacts {
 public:
  std::string hostName() override { return "here"; }
  std::string machineId() override { return machine; }
  std::string executableName(std::uint32_t pid) override { return pid == 700 ? "player" : ""; }
  std::string shortName(std::uint32_t pid) override {
    return pid == 700 ? "player" : pid == 800 ? "longer-player-n" : "";
  }
  std::string machine = "m1";
};

TEST(ClaimTest, AClaimHoldsForTheBinaryThatRunsAsThatPidOnThisMachine) {
  struct Case {
    ProcessClaim claim;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {{"700", "player", "here", ""}, 700},
      {{"700", "player", "here", "m1"}, 700},
      {{"700", "player", "here", "m2"}, std::nullopt},  // another machine with our host name
      {{"700", "impostor", "here", ""}, std::nullopt},
      {{"700", "player", "elsewhere", ""}, std::nullopt},
      {{"700", "", "here", ""}, std::nullopt},
      {{"700", "player", "", ""}, std::nullopt},
      {{"0", "player", "here", ""}, std::nullopt},
      {{"", "player", "here", ""}, std::nullopt},
      {{"700x", "player", "here", ""}, std::nullopt},
      {{"-700", "player", "here", ""}, std::nullopt},
      {{"99999999999", "player", "here", ""}, std::nullopt},
      {{"900", "player", "here", ""}, std::nullopt},  // no such process
      // Another user's process: the short name the kernel keeps begins the binary.
      {{"800", "longer-player-name", "here", ""}, 800},
      {{"800", "longer-player", "here", ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeHost host;
    EXPECT_EQ(claimedPid(c.claim, host), c.pid)
        << c.claim.pid << " " << c.claim.binary << " " << c.claim.host << " " << c.claim.machineId;
  }
  // A host that does not know its machine ID checks the rest.
  FakeHost unknown;
  unknown.machine = "";
  EXPECT_EQ(claimedPid({"700", "player", "here", "m2"}, unknown), 700u);
}

TEST(ClaimTest, ThisHostsFactsAreTheRunningProcesses) {
  linux_backend::SystemHostFacts host;
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  const std::string self = std::to_string(getpid());
  EXPECT_EQ(host.executableName(static_cast<std::uint32_t>(getpid())), "earshot_tests");
  EXPECT_EQ(host.shortName(static_cast<std::uint32_t>(getpid())), "earshot_tests");
  EXPECT_EQ(claimedPid({self, "earshot_tests", name, host.machineId()}, host),
            static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(claimedPid({self, "pacat", name, ""}, host), std::nullopt);
}

TEST(ProcessesTest, StreamsGroupByPidAndTheRestStandAlone) {
  const std::vector<OutputStream> streams = {
      {40, 1234, "a", false},
      {41, std::nullopt, "Alpha", true},
      {42, 1234, "b", true},           // a second stream of 1234: it runs output now
      {43, 0, "Zero", false},          // PID 0 is no process
      {44, 0x10000000, "Big", false},  // does not fit the scheme
      {45, std::nullopt, "Alpha", false},
  };
  const std::vector<ProcessInfo> processes = processesOf(streams);
  const std::vector<ProcessInfo> expected = {
      {kProcessByPid | 1234, 1234, true, ""},
      {kProcessByStream | 41, kProcessByStream | 41, true, "Alpha"},
      {kProcessByStream | 43, kProcessByStream | 43, false, "Zero"},
      {kProcessByStream | 44, kProcessByStream | 44, false, "Big"},
      {kProcessByStream | 45, kProcessByStream | 45, false, "Alpha"},
  };
  ASSERT_EQ(processes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(processes[i].id, expected[i].id) << i;
    EXPECT_EQ(processes[i].pid, expected[i].pid) << i;
    EXPECT_EQ(processes[i].runningOutput, expected[i].runningOutput) << i;
    EXPECT_EQ(processes[i].name, expected[i].name) << i;
  }
  // A stream's server number keeps only the bits below the kind.
  EXPECT_EQ(processOf({0xF0000009, std::nullopt, "", false}).id, kProcessByStream | 9);
}

TEST(ProcessesTest, OwnObjectsAreNumberedApartFromTheServersOnes) {
  OwnObjectIDs ids;
  const AudioObjectID first = ids.fresh();
  EXPECT_EQ(first, kFirstOwnObject);
  EXPECT_NE(ids.fresh(), first);
  EXPECT_EQ(deviceObjectID(0xF0000005), kDeviceBase | 5);
  EXPECT_EQ(inputDeviceObjectID(5), kInputDeviceBase | 5);
}

}  // namespace
}  // namespace earshot
