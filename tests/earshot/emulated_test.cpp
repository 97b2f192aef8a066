// The property emulation over a backend's snapshot, without a server: what the core lists and
// captures through it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "earshot/audio_objects.h"
#include "earshot/emulated_objects.h"
#include "earshot/tool.h"
#include "fake_audio.h"

namespace earshot::testing {
namespace {

// Holds the snapshot a test gives it and records each tap and device request. Creation succeeds
// every time with the same fixed ID, so it can tell apart only one tap and one device.
class FakeBackend : public AudioBackend {
 public:
  AudioSnapshot state;
  // Nonzero makes the backend count as not serving, even while the snapshot stays filled.
  OSStatus status = 0;
  std::vector<TapSpec> taps;
  std::vector<CaptureDeviceSpec> devices;
  std::vector<std::string> log;

  OSStatus readStatus() const override { return status; }
  const AudioSnapshot& snapshot() const override { return state; }
  OSStatus createTap(const TapSpec& d, AudioObjectID& tap) override {
    taps.push_back(d);
    tap = 0x70000000;
    log.push_back("createTap");
    return 0;
  }
  OSStatus destroyTap(AudioObjectID) override {
    log.push_back("destroyTap");
    return 0;
  }
  OSStatus createCaptureDevice(const CaptureDeviceSpec& spec, AudioObjectID& device) override {
    devices.push_back(spec);
    device = 0x70000001;
    log.push_back("createDevice");
    return 0;
  }
  OSStatus destroyCaptureDevice(AudioObjectID) override {
    log.push_back("destroyDevice");
    return 0;
  }
  // There is no descriptor to wait on and nothing to serve, so the snapshot changes only when a
  // test writes to it.
  int pollDescriptor() const override { return -1; }
  bool serve() override { return false; }
};

// Music (PID 512, playing), a corked process, a sandboxed stream named by its application,
// Speakers (output, default), Studio (2 inputs), Mono (1 input).
struct Emulated {
  FakeBackend backend;
  FakeNames system;
  // Supplies just the UUIDs and the hold; the hardware under test is EmulatedObjects, so this
  // object's own taps and aggregates stay empty.
  FakeAudio uuidsAndHold;
  FakeOutput out;
  Emulated() {
    // The fields are object ID, PID, playing and name. Music has an empty name here and takes it
    // from system by PID; Alpha carries its own and uses its object ID as PID.
    backend.state.processes = {{0x40000200, 512, true, ""},
                               {0x40000201, 513, false, ""},
                               {0x50000007, 0x50000007, true, "Alpha"}};
    backend.state.devices = {{0x20000000, "speakers", "Speakers", 0},
                             {0x30000001, "studio", "Studio", 2},
                             {0x30000002, "mono", "Mono", 1}};
    backend.state.defaultOutput = 0x20000000;
    system.names = {{512, "Music"}, {513, "Quiet"}};
  }
  RunResult run(std::vector<std::string> args) {
    // Built for each run, so a test may change the backend after constructing Emulated.
    EmulatedObjects hardware(backend);
    SnapshotNames names(backend, system);
    return runTool(args, hardware, names, uuidsAndHold, uuidsAndHold, out);
  }
};

TEST(Emulated, ListsTheSnapshotByTheCoreRules) {
  Emulated e;
  EXPECT_EQ(e.run({"earshot"}).status, 0);
  // In decimal 0x40000200 is 1073742336, 0x50000007 is 1342177287 and 0x30000001 is 805306369.
  // Process 513 is missing because it is not playing; Speakers with no input channel and Mono with
  // one are left out, while Studio with two is listed.
  const nlohmann::json expected = {
      {{"key", "app:1073742336:512"}, {"label", "Music (512)"}},
      {{"key", "app:1342177287:1342177287"}, {"label", "Alpha (1342177287)"}},
      {{"key", "device:805306369"}, {"label", "Studio"}}};
  EXPECT_EQ(nlohmann::json::parse(e.out.text), expected);
}

// The label's name fits the 256-byte name buffer: a longer one is cut before the character the
// buffer's end would split.
TEST(Emulated, ALongApplicationNameIsCutBeforeACharacter) {
  Emulated e;
  const std::string emoji = "\xF0\x9F\x8E\xB5";
  // 253 letters and a four-byte character make 257 bytes. The buffer holds 255 and a terminator,
  // so two bytes of the character would remain; the whole character goes instead.
  e.backend.state.processes = {{0x50000007, 0x50000007, true, std::string(253, 'a') + emoji}};
  EXPECT_EQ(e.run({"earshot"}).status, 0);
  const nlohmann::json listing = nlohmann::json::parse(e.out.text);
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0]["label"], std::string(253, 'a') + " (1342177287)");
  // One that fits is whole.
  Emulated fits;
  // 251 + 4 is exactly 255 bytes, the most that fits.
  fits.backend.state.processes = {{0x50000007, 0x50000007, true, std::string(251, 'a') + emoji}};
  fits.run({"earshot"});
  EXPECT_EQ(nlohmann::json::parse(fits.out.text)[0]["label"],
            std::string(251, 'a') + emoji + " (1342177287)");
}

TEST(Emulated, ABackendThatDoesNotServeListsNothing) {
  Emulated e;
  // The snapshot still holds playing processes, so the empty list comes from the status alone;
  // listing still exits with 0.
  e.backend.status = -1;
  EXPECT_EQ(e.run({"earshot"}).status, 0);
  EXPECT_EQ(e.out.text, "[]\n");
}

TEST(Emulated, ACaptureHandsTheBackendItsTapAndDevice) {
  Emulated e;
  EXPECT_EQ(e.run({"earshot", "app:1073742336:512"}).status, 0);
  ASSERT_EQ(e.backend.taps.size(), 1u);
  EXPECT_EQ(e.backend.taps[0].process, 0x40000200u);
  EXPECT_EQ(e.backend.taps[0].name, "Quillmere app input");
  ASSERT_EQ(e.backend.devices.size(), 1u);
  const CaptureDeviceSpec& spec = e.backend.devices[0];
  // The device description names its tap by UID; the emulation turns that into the ID the backend
  // returned.
  EXPECT_EQ(spec.tap, 0x70000000u);
  EXPECT_EQ(spec.outputUid, "speakers");  // the default output is output-only
  EXPECT_EQ(spec.name, "Quillmere Input " + spec.uid.substr(0, 8));
  // The device is built on the tap, so it has to be destroyed first.
  EXPECT_EQ(e.backend.log,
            (std::vector<std::string>{"createTap", "createDevice", "destroyDevice", "destroyTap"}));
  const auto reply = nlohmann::json::parse(e.out.text);
  EXPECT_EQ(reply["input"], spec.name);
  EXPECT_EQ(reply["output"], spec.name);
}

TEST(Emulated, UnknownObjectsAndPropertiesAreRefused) {
  Emulated e;
  EmulatedObjects hardware(e.backend);
  std::uint32_t size = 0;
  // 99 is in no list of the snapshot, so the object is refused; 0x40000200 is a known process
  // without a name property, so only the property is refused.
  EXPECT_EQ(hardware.getPropertyDataSize(99, {kAudioObjectPropertyName, 0, 0}, size),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(hardware.getPropertyDataSize(0x40000200, {kAudioObjectPropertyName, 0, 0}, size),
            kAudioHardwareUnknownPropertyError);
  // A tap the backend did not make cannot be named in a device description.
  AudioObjectID device = 0;
  const Value description{
      Dictionary{{"name", Value{std::string("n")}},
                 {"uid", Value{std::string("u")}},
                 {"taps", Value{Array{Value{Dictionary{{"uid", Value{std::string("nope")}}}}}}}}};
  EXPECT_EQ(hardware.createAggregateDevice(description, device), kAudioHardwareBadObjectError);
  EXPECT_TRUE(e.backend.devices.empty());
}

// Every backend makes one kind of tap: a stereo mix-down of one process, muted on its own
// output while it is read. Descriptions of any other kind are refused before a backend sees
// them.
TEST(Emulated, OnlyTheTapKindEveryBackendMakesIsAccepted) {
  struct Case {
    std::vector<AudioObjectID> processes;
    bool stereoMixdown;
    int muteBehavior;
    OSStatus status;
  };
  const Case cases[] = {
      {{0x40000200}, true, kTapMutedWhenTapped, 0},
      {{0x40000200}, false, kTapMutedWhenTapped, kAudioHardwareUnsupportedOperationError},
      {{0x40000200}, true, kTapUnmuted, kAudioHardwareUnsupportedOperationError},
      {{0x40000200}, true, kTapMuted, kAudioHardwareUnsupportedOperationError},
      {{}, true, kTapMutedWhenTapped, kAudioHardwareBadObjectError},
      {{0x40000200, 0x40000201}, true, kTapMutedWhenTapped, kAudioHardwareBadObjectError},
  };
  for (const Case& c : cases) {
    Emulated e;
    EmulatedObjects hardware(e.backend);
    TapDescription description;
    description.processes = c.processes;
    description.stereoMixdown = c.stereoMixdown;
    description.muteBehavior = c.muteBehavior;
    description.uuid = std::string("U");  // GCC 12 -O2 warns -Wrestrict on assigning the literal
    AudioObjectID tap = 0;
    EXPECT_EQ(hardware.createProcessTap(description, tap), c.status)
        << c.processes.size() << " " << c.stereoMixdown << " " << c.muteBehavior;
    EXPECT_EQ(e.backend.taps.size(), c.status == 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace earshot::testing
