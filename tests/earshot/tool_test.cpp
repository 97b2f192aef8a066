/*
 * Runs the command-line tool against fakes and checks its exit status, the exact text it writes
 * and the calls it makes on the audio system. A test builds a Tool, adjusts the fakes it holds and
 * calls run, which hands them to runTool and leaves the written text in out. The output fake is
 * given the audio fake's log, so writes are counted through audio.calls beside the audio calls.
 * Tests that run the tool more than once build new fakes for each run.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "earshot/tool.h"
#include "fake_audio.h"

namespace earshot::testing {
namespace {

const char kUnavailable[] =
    R"j({"error":"Source unavailable. Play audio in the source app and refresh the list."})j"
    "\n";
const char kRefusal[] =
    R"j({"error":"Choose headphones or speakers as your Mac output before using a loopback input."})j"
    "\n";

// Music (app:87:512), device 85 Studio, and the default output 50 Speakers.
struct Tool {
  FakeAudio audio;
  FakeNames names;
  // Has to stay below audio: members are built in declaration order, and this one takes the
  // address of audio.log.
  FakeOutput out{&audio.log};
  Tool() {
    audio.addProcess(87, 1, 512);
    names.names = {{512, "Music"}};
    audio.addDevice(85, {2}, "Studio");
    audio.setDefaultOutput(50, "Speakers", "speakers-uid", 0);
  }
  RunResult run(std::vector<std::string> args,
                const texts::PlatformTexts& platform = texts::kMacOS) {
    return runTool(args, audio, names, audio, audio, out, platform);
  }
};

TEST(Tool, WithoutArgumentsPrintsTheListAsOneLine) {
  Tool tool;
  const RunResult r = tool.run({"earshot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tool.out.text,
            R"j([{"key":"app:87:512","label":"Music (512)"},{"key":"device:85","label":"Studio"}])j"
            "\n");
  EXPECT_EQ(tool.out.flushes, 1);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"earshot"}, std::vector<std::string>{}}) {
    FakeAudio empty;
    FakeNames names;
    FakeOutput out;
    EXPECT_EQ(runTool(args, empty, names, empty, empty, out).status, 0);
    EXPECT_EQ(out.text, "[]\n");
  }
}

TEST(Tool, KeysMustEqualAListedKeyExactly) {
  // Near misses of app:87:512 and device:85. Comparing the numbers would let app:087:512 and
  // device:085 through, and ignoring case would accept APP:87:512.
  const std::string keys[] = {"app:87:513", "APP:87:512", "app:087:512", "app:87:512 ",
                              "device:085", "Device:85",  "device:85 ",  "--help",
                              "",           "app:87",     "device:",     "app:87:512\xFF"};
  for (const std::string& key : keys) {
    Tool tool;
    const RunResult r = tool.run({"earshot", key});
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(tool.out.text, kUnavailable) << key;
    EXPECT_TRUE(tool.audio.calls("createTap").empty()) << key;
  }
}

TEST(Tool, DeviceSourceGetsItsNameAndTheDefaultOutputAtOnce) {
  Tool tool;
  const RunResult r = tool.run({"earshot", "device:85", "ignored", "also ignored"});
  EXPECT_EQ(r.status, 0);
  // Compared as parsed JSON, so the order of the two members is left open.
  EXPECT_EQ(nlohmann::json::parse(tool.out.text),
            (nlohmann::json{{"input", "Studio"}, {"output", "Speakers"}}));
  EXPECT_TRUE(tool.audio.calls("hold").empty());
  EXPECT_TRUE(tool.audio.calls("create").empty());
  // The list is built in full but never written.
  EXPECT_EQ(tool.audio.calls("write").size(), 1u);
}

// Device 51 has an id of its own, yet its name equals the default output's, so it is refused just
// as 50 is. Comparing ids would let it through.
TEST(Tool, LoopbackRefusalComparesNames) {
  for (AudioObjectID device : {50u, 51u}) {  // the output itself, or another of the same name
    Tool tool;
    tool.audio.addDevice(device, {2}, "Speakers");
    const RunResult r = tool.run({"earshot", "device:" + std::to_string(device)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tool.out.text, kRefusal);
  }
}

TEST(Tool, OnLinuxTheLoopbackRefusalNamesNoMac) {
  Tool tool;
  tool.audio.addDevice(51, {2}, "Speakers");
  EXPECT_EQ(tool.run({"earshot", "device:51"}, texts::kLinux).status, 1);
  EXPECT_EQ(
      tool.out.text,
      R"j({"error":"Choose headphones or speakers as your sound output before using a loopback input."})j"
      "\n");
}

TEST(Tool, EmptyDefaultOutputName) {
  Tool tool;
  tool.audio.setNumber(1, kAudioHardwarePropertyDefaultOutputDevice, 0);  // no default output
  tool.audio.addDevice(60, {2}, std::nullopt);                            // unreadable name
  EXPECT_EQ(tool.run({"earshot", "device:85"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(tool.out.text),
            (nlohmann::json{{"input", "Studio"}, {"output", ""}}));
  Tool again;
  again.audio.setNumber(1, kAudioHardwarePropertyDefaultOutputDevice, 0);
  again.audio.addDevice(60, {2}, std::nullopt);
  // An unreadable device name counts as empty and so equals the empty name of the absent output:
  // the source is refused, where Studio above was accepted.
  EXPECT_EQ(again.run({"earshot", "device:60"}).status, 1);
  EXPECT_EQ(again.out.text, kRefusal);
}

TEST(Tool, TheLastOfTwoEqualKeysWins) {
  Tool tool;
  tool.audio.addDevice(85, {2}, std::nullopt);  // the system lists device 85 twice
  // Two different names tell the two listings of device 85 apart in the result.
  tool.audio.setString(85, kAudioObjectPropertyName, {"First", "Second"});
  EXPECT_EQ(tool.run({"earshot", "device:85"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(tool.out.text)["input"], "Second");
}

TEST(Tool, AwkwardNamesStillMakeOneValidLine) {
  Tool tool;
  tool.audio.addProcess(70, 1, 700);
  tool.audio.addProcess(71, 1, 701);
  tool.names.names[700] = "say \"hi\" \\ \x01\t\n/é";
  // 0xC3 opens a two-byte UTF-8 sequence that the parenthesis cannot complete, so that one byte
  // becomes U+FFFD and the parenthesis stays.
  tool.names.names[701] = std::string("bad\xC3(", 5);
  tool.audio.addDevice(72, {2}, "Dev \"x\" / ü");
  tool.run({"earshot"});
  // The name of process 700 holds a newline; left unescaped, it would make this count 2.
  ASSERT_EQ(std::count(tool.out.text.begin(), tool.out.text.end(), '\n'), 1);
  ASSERT_EQ(tool.out.text.back(), '\n');
  EXPECT_NE(tool.out.text.find("/é"), std::string::npos) << "solidus and UTF-8 unescaped";
  const nlohmann::json list = nlohmann::json::parse(tool.out.text);
  EXPECT_EQ(list[1]["label"], "say \"hi\" \\ \x01\t\n/é (700)");
  EXPECT_EQ(list[2]["label"], "bad\xEF\xBF\xBD( (701)");
  EXPECT_EQ(list[4]["label"], "Dev \"x\" / ü");
}

TEST(PrintJSON, CompactLineFlushedWithInvalidUtf8Replaced) {
  FakeOutput out;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  printJSON(nlohmann::json{{"error", std::string("a\xFF"
                                                 "b")}},
            out);
  EXPECT_EQ(out.text,
            "{\"error\":\"a\xEF\xBF\xBD"
            "b\"}\n");
  EXPECT_EQ(out.flushes, 1);
}

}  // namespace
}  // namespace earshot::testing
