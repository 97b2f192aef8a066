/*
 * Tests the capture of one app's sound by running the tool against fakes and checking what was
 * asked of the audio system, the JSON reply and the order of the steps. Each test makes a Capture,
 * changes the fakes to set up its case, calls run and then reads the results. The fake audio
 * system and the fake output share one log, so audio calls and reply output can be checked in one
 * order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "earshot/audio_objects.h"
#include "earshot/tool.h"
#include "fake_audio.h"

namespace earshot::testing {
namespace {

// Turns a recorded device description into JSON so that a test can compare it whole. A value that
// is none of the four kinds makes std::get throw, which fails the test.
nlohmann::json toJson(const Value& v) {
  if (auto s = std::get_if<std::string>(&v.data)) return *s;
  if (auto b = std::get_if<bool>(&v.data)) return *b;
  if (auto a = std::get_if<Array>(&v.data)) {
    nlohmann::json out = nlohmann::json::array();
    for (const Value& e : *a) out.push_back(toJson(e));
    return out;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, e] : std::get<Dictionary>(v.data)) out[k] = toJson(e);
  return out;
}

// Music (app:87:512) and the default output 50 "Speakers" with UID X, output-only.
struct Capture {
  FakeAudio audio;
  FakeNames names;
  FakeOutput out{&audio.log};
  Capture() {
    audio.addProcess(87, 1, 512);
    names.names = {{512, "Music"}};
    audio.setDefaultOutput(50, "Speakers", "X", 0);
  }
  // The key holds the process object (87), then the number its name is filed under (512).
  RunResult run(const std::string& key = "app:87:512",
                const texts::PlatformTexts& platform = texts::kMacOS) {
    return runTool({"earshot", key}, audio, names, audio, audio, out, platform);
  }
  nlohmann::json reply() const { return nlohmann::json::parse(out.text); }
  std::vector<std::string> steps() const {
    std::vector<std::string> s;
    for (const std::string& l : audio.log) {
      // With position 0, rfind matches only at the start and gives 0 there, which counts as false.
      // So a line beginning with one of the three words is dropped: "size 50 stm# inpt 0" goes,
      // "createTap" stays.
      if (l.rfind("size", 0) && l.rfind("data", 0) && l.rfind("string", 0)) s.push_back(l);
    }
    return s;
  }
};

TEST(AppCapture, TapsTheProcessObjectAndHoldsAnOutputOnlyDefaultOutput) {
  Capture c;
  const RunResult r = c.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.signal, 0);
  ASSERT_EQ(c.audio.taps.size(), 1u);
  const TapDescription& tap = c.audio.taps[0];
  EXPECT_EQ(tap.processes, std::vector<AudioObjectID>{87});
  EXPECT_TRUE(tap.stereoMixdown);
  EXPECT_EQ(tap.name, "Quillmere app input");
  EXPECT_FALSE(tap.isPrivate);
  EXPECT_EQ(tap.muteBehavior, 2);
  EXPECT_EQ(tap.uuid, "11111111-2222-4333-8444-555555555555");

  ASSERT_EQ(c.audio.aggregates.size(), 1u);
  const nlohmann::json description = toJson(c.audio.aggregates[0]);
  // The inner braces matter: a list of name and value pairs becomes an object, and the braces
  // around it make a one-element array, so "taps" is [{"uid": ..., "drift": true}].
  EXPECT_EQ(description, (nlohmann::json{
                             {"name", "Quillmere Input 3F2A9C10"},
                             {"uid", "3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234"},
                             {"private", false},
                             {"tapautostart", true},
                             {"taps", {{{"uid", tap.uuid}, {"drift", true}}}},
                             {"subdevices", {{{"uid", "X"}}}},
                             {"master", "X"},
                         }));
  // Both names are the new device's, because the default output is held inside it.
  EXPECT_EQ(c.reply(), (nlohmann::json{{"input", "Quillmere Input 3F2A9C10"},
                                       {"output", "Quillmere Input 3F2A9C10"}}));
  // The reply is flushed before the hold; the device goes before the tap.
  EXPECT_EQ(c.steps(),
            (std::vector<std::string>{"createTap", "createAggregate", "write", "flush", "hold",
                                      "destroyAggregate 400", "destroyTap 300"}));
  EXPECT_EQ(c.audio.calls("size 50 stm# inpt 0").size(), 1u);
  EXPECT_EQ(c.audio.calls("string 50 uid  glob 0").size(), 1u);
}

TEST(AppCapture, OutputWithInputStreamsOrUnknownStreamsOrNoUidIsLeftOut) {
  // Variant 0 gives the output input streams, 1 makes the query for them fail, and 2 takes its UID
  // away; a failed query counts the same as having streams.
  for (int variant = 0; variant < 3; ++variant) {
    Capture c;
    if (variant == 0) c.audio.setDefaultOutput(50, "Speakers", "X", 8);  // has input streams
    if (variant == 1) {
      c.audio.property(50, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).sizeStatus =
          -10;
    }
    if (variant == 2) c.audio.setDefaultOutput(50, "Speakers", "", 0);
    EXPECT_EQ(c.run().status, 0) << variant;
    const nlohmann::json description = toJson(c.audio.aggregates.at(0));
    EXPECT_EQ(description.size(), 5u) << variant;
    EXPECT_FALSE(description.contains("subdevices")) << variant;
    EXPECT_FALSE(description.contains("master")) << variant;
    EXPECT_EQ(c.reply(),
              (nlohmann::json{{"input", "Quillmere Input 3F2A9C10"}, {"output", "Speakers"}}))
        << variant;
  }
}

TEST(AppCapture, NoDefaultOutputGivesAnEmptyOutputName) {
  Capture c;
  c.audio.setNumber(1, kAudioHardwarePropertyDefaultOutputDevice, 0);
  EXPECT_EQ(c.run().status, 0);
  // A missing key would read as null, which is not equal to an empty string, so the key must be
  // present.
  EXPECT_EQ(c.reply()["output"], "");
}

TEST(AppCapture, RefusedTapReportsTheStatusAndCreatesNothingElse) {
  Capture c;
  c.audio.tapStatus = -50;
  const RunResult r = c.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      c.out.text,
      R"j({"error":"macOS could not capture this app (-50). Check System Audio Recording permission."})j"
      "\n");
  // No hold and no destroy step: with no tap made there is nothing to keep or take down.
  EXPECT_EQ(c.steps(), (std::vector<std::string>{"createTap", "write", "flush"}));
}

TEST(AppCapture, OnLinuxARefusedTapSaysWhatTheSoundServerDid) {
  const char kUnmovable[] =
      "This app does not let the sound server move its sound, so it cannot be captured on this "
      "sound server. If it plays through OpenAL Soft, set allow-moves = true under [pulse] in "
      "~/.alsoftrc, then start the app again.";
  const struct {
    const texts::PlatformTexts& platform;
    OSStatus status;
    std::string error;
  } cases[] = {
      {texts::kLinux, -5, "The sound server could not capture this app (-5)."},
      {texts::kLinux, -110, "The sound server could not capture this app (-110)."},
      {texts::kLinux, kTapStreamsUnmovable, kUnmovable},
      // A macOS tap never gives earshot's own status; were it to, the status text would say it.
      {texts::kMacOS, kTapStreamsUnmovable,
       "macOS could not capture this app (560820086). Check System Audio Recording permission."},
  };
  for (const auto& c : cases) {
    Capture capture;
    capture.audio.tapStatus = c.status;
    EXPECT_EQ(capture.run("app:87:512", c.platform).status, 1) << c.error;
    EXPECT_EQ(capture.reply(), (nlohmann::json{{"error", c.error}}));
    EXPECT_EQ(capture.steps(), (std::vector<std::string>{"createTap", "write", "flush"}));
  }
}

TEST(AppCapture, RefusedDeviceReportsTheStatusThenDestroysTheTap) {
  // The status must come out as a signed decimal: 0xF1A2B3C4 has its top bit set, so 4053971908 -
  // 4294967296 gives -240995388.
  const std::pair<OSStatus, std::string> statuses[] = {
      {static_cast<OSStatus>(0x21646576), "560227702"},  // '!dev'
      {static_cast<OSStatus>(0xF1A2B3C4), "-240995388"},
      {-1, "-1"},
  };
  for (const auto& [status, text] : statuses) {
    Capture c;
    c.audio.aggregateStatus = status;
    EXPECT_EQ(c.run().status, 1);
    EXPECT_EQ(c.out.text, "{\"error\":\"Could not create the app audio input (" + text + ").\"}\n");
    // The error is flushed before the tap is removed, and no aggregate is destroyed since none was
    // made.
    EXPECT_EQ(c.steps(), (std::vector<std::string>{"createTap", "createAggregate", "write", "flush",
                                                   "destroyTap 300"}));
  }
}

TEST(AppCapture, EachCaptureGetsItsOwnUidAndAMatchingName) {
  Capture first, second;
  // Each fake starts with the same list of UUIDs, and a capture takes two, one for the tap and one
  // for the device. Without the two pops both captures would get the same UID.
  second.audio.uuids.pop_front();
  second.audio.uuids.pop_front();  // the next two UUIDs
  first.run();
  second.run();
  const nlohmann::json a = toJson(first.audio.aggregates.at(0));
  const nlohmann::json b = toJson(second.audio.aggregates.at(0));
  EXPECT_NE(a["uid"], b["uid"]);
  for (const nlohmann::json& d : {a, b}) {
    EXPECT_EQ(d["name"].get<std::string>(),
              "Quillmere Input " + d["uid"].get<std::string>().substr(0, 8));
  }
}

TEST(AppCapture, ASignalDuringTheHoldStillRemovesTheCapture) {
  Capture c;
  c.audio.holdResult = 15;
  const RunResult r = c.run();
  EXPECT_EQ(r.signal, 15);
  EXPECT_EQ(c.steps().back(), "destroyTap 300");
}

TEST(AppCapture, ProcessObjectIDsBeyondTheSignedRange) {
  Capture c;
  // This is 2^32 - 1, which a signed 32-bit parse would refuse or turn into -1; the ID must reach
  // the tap unchanged.
  c.audio.addProcess(4294967295u, 1, 9);
  c.names.names[9] = "Big";
  EXPECT_EQ(c.run("app:4294967295:9").status, 0);
  EXPECT_EQ(c.audio.taps.at(0).processes, std::vector<AudioObjectID>{4294967295u});
}

}  // namespace
}  // namespace earshot::testing
