/*
 * Checks the list of capture sources that `inputs` builds from the audio system's processes and
 * devices, and the channel count it rests on. `FakeAudio` serves the properties and logs the
 * reads, and `FakeNames` maps PIDs to names and notes which were asked for, so the tests can check
 * both the entries and which reads were avoided. Properties are set up before `inputs` runs; the
 * logs are examined afterwards. The last test feeds raw bytes to `inputChannels` directly.
 */
#include <gtest/gtest.h>

#include "earshot/sources.h"
#include "fake_audio.h"

namespace earshot::testing {
namespace {

TEST(Inputs, AppsRunningOutputThenDevicesWithTwoOrMoreInputChannels) {
  FakeAudio audio;
  FakeNames names;
  audio.addProcess(87, 1, 512);
  audio.addProcess(88, 0, 513);  // not running output
  audio.addProcess(89, 1, 514);  // scsynth
  audio.addProcess(90, 1, 515);  // sclang
  audio.addProcess(91, 1, 516);  // Scsynth
  audio.addProcess(92, 1, 517);  // sclang2
  audio.addProcess(93, 1, 518);  // scsynth-beta
  audio.addProcess(94, 1, 519);  // no name
  audio.addProcess(87, 1, 512);  // listed twice by the system
  // Both numbers have the top bit set and must print as unsigned, 2147483648 and 4294967280. The
  // running flag of 7 shows that a value other than 1 counts as running too.
  audio.addProcess(0x80000000, 7, 0xFFFFFFF0);
  names.names = {{512, "Music"},   {513, "Quiet"},   {514, "scsynth"},      {515, "sclang"},
                 {516, "Scsynth"}, {517, "sclang2"}, {518, "scsynth-beta"}, {0xFFFFFFF0, "Big"}};
  audio.addDevice(85, {2}, "Studio");
  audio.addDevice(86, {1}, "Mono mic");
  // Channels are added up over the buffers: {1, 1} makes 2 and passes, while {1} above does not.
  audio.addDevice(95, {1, 1}, "Two monos");
  audio.addDevice(96, {}, "No buffers");
  audio.addDevice(97, {2}, "Studio");           // same name, different key
  audio.addDevice(98, {2, 6}, std::nullopt);    // name unreadable
  audio.addDevice(99, {2}, "Claims three", 3);  // judged on the one record present
  audio.addDevice(100, {1}, "Claims two", 2);

  // Processes come first, then devices, in the order they were added and with duplicates kept. The
  // two hidden names match exactly, case included, so `Scsynth` and `sclang2` stay. A process
  // without a name is left out, but a device without one stays with an empty label.
  const std::vector<SourceEntry> expected = {
      {"app:87:512", "Music (512)"},   {"app:91:516", "Scsynth (516)"},
      {"app:92:517", "sclang2 (517)"}, {"app:93:518", "scsynth-beta (518)"},
      {"app:87:512", "Music (512)"},   {"app:2147483648:4294967280", "Big (4294967280)"},
      {"device:85", "Studio"},         {"device:95", "Two monos"},
      {"device:97", "Studio"},         {"device:98", ""},
      {"device:99", "Claims three"},
  };
  EXPECT_EQ(inputs(audio, names), expected);
  // The PID and the name are read only for a process running output.
  EXPECT_TRUE(audio.calls("data 88 ppid").empty());
  EXPECT_EQ(std::count(names.asked.begin(), names.asked.end(), 513u), 0);
  // A device's name is read only once it passed the channel check.
  EXPECT_TRUE(audio.calls("string 86").empty());
  EXPECT_TRUE(audio.calls("string 96").empty());
  EXPECT_TRUE(audio.calls("string 100").empty());
  EXPECT_EQ(audio.calls("data 85 slay inpt 0").size(), 1u);
}

TEST(Inputs, UnreadableOrEmptyStreamConfigurationsAreSkipped) {
  FakeAudio audio;
  FakeNames names;
  audio.addDevice(1, {2}, "size fails");
  audio.property(1, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)
      .sizeStatus = -1;
  audio.addDevice(2, {2}, "read fails");
  audio.property(2, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)
      .readStatus = -1;
  audio.addDevice(3, {2}, "size zero");
  audio.property(3, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)
      .bytes.clear();
  audio.addDevice(4, {2}, "short read");
  // The header takes 8 bytes and one record 16, so a whole record needs 24.
  audio.property(4, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)
      .reportedSize = 12;  // the record no longer lies inside the data
  EXPECT_TRUE(inputs(audio, names).empty());
  EXPECT_TRUE(audio.calls("data 3").empty());
  EXPECT_TRUE(audio.calls("string").empty());
}

TEST(Inputs, ProcessNamesAreTakenToTheirFirstZeroAndInvalidBytesReplaced) {
  FakeAudio audio;
  FakeNames names;
  audio.addProcess(1, 1, 10);
  audio.addProcess(2, 1, 11);
  audio.addProcess(3, 1, 0);  // a failed PID read names PID 0
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The name of 300 bytes is
  // cut to 255.
  names.names = {{10, std::string("Bad\xFF", 4)}, {11, std::string(300, 'n')}, {0, "kernel"}};
  const std::vector<SourceEntry> list = inputs(audio, names);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].label, "Bad\xEF\xBF\xBD (10)");
  EXPECT_EQ(list[1].label, std::string(255, 'n') + " (11)");
  EXPECT_EQ(list[2], (SourceEntry{"app:3:0", "kernel (0)"}));
}

// The header claims three records, but they start at 8, 24 and 40 and take 16 bytes each. With 40
// bytes two fit, giving 2 + 5 = 7; with 39 the second is cut short and 2 remains. Eight bytes hold
// no record, and three not even the count.
TEST(InputChannels, WalksOnlyRecordsInsideTheData) {
  unsigned char data[40] = {};
  const std::uint32_t three = 3, two = 2, five = 5;
  std::memcpy(data, &three, 4);
  std::memcpy(data + 8, &two, 4);
  std::memcpy(data + 24, &five, 4);
  EXPECT_EQ(inputChannels(data, 40), 7u);
  EXPECT_EQ(inputChannels(data, 39), 2u);
  EXPECT_EQ(inputChannels(data, 8), 0u);
  EXPECT_EQ(inputChannels(data, 3), 0u);
}

}  // namespace
}  // namespace earshot::testing
