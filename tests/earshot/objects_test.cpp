/*
 * Pins the numeric values of the property constants, then the helpers that turn property reads
 * into plain values. The readers `number`, `stringValue` and `objects` run against a FakeAudio,
 * which answers from what the test sets on it, can be told to fail a read or report another size,
 * and logs each call as text. The tests check that log as well as the results, so which reads are
 * made, and in which order, is part of what they hold fixed.
 */
#include <gtest/gtest.h>

#include "earshot/audio_objects.h"
#include "fake_audio.h"

namespace earshot::testing {
namespace {

TEST(FourCharCodes, FirstCharacterIsTheMostSignificantByte) {
  // Each hex value spells four ASCII characters from the top byte down: 0x70727323 is 70 'p', 72
  // 'r', 73 's', 23 '#'.
  const std::pair<std::uint32_t, std::uint32_t> table[] = {
      {kAudioHardwarePropertyProcessObjectList, 0x70727323},
      {kAudioHardwarePropertyDevices, 0x64657623},
      {kAudioProcessPropertyIsRunningOutput, 0x7069726F},
      {kAudioProcessPropertyPID, 0x70706964},
      {kAudioDevicePropertyStreamConfiguration, 0x736C6179},
      {kAudioObjectPropertyName, 0x6C6E616D},
      {kAudioHardwarePropertyDefaultOutputDevice, 0x644F7574},
      {kAudioDevicePropertyDeviceUID, 0x75696420},
      {kAudioDevicePropertyStreams, 0x73746D23},
      {kAudioObjectPropertyScopeGlobal, 0x676C6F62},
      {kAudioObjectPropertyScopeInput, 0x696E7074},
  };
  for (const auto& [value, hex] : table) EXPECT_EQ(value, hex) << code(hex);
}

TEST(Address, SelectorScopeAndElementZero) {
  const AudioObjectPropertyAddress a =
      address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
  EXPECT_EQ(a.mSelector, 0x736C6179u);
  EXPECT_EQ(a.mScope, 0x696E7074u);
  EXPECT_EQ(a.mElement, 0u);
}

TEST(Reads, FailedReadsGiveNeutralValues) {
  FakeAudio audio;
  EXPECT_EQ(number(audio, 87, kAudioProcessPropertyPID), 0u);
  EXPECT_EQ(stringValue(audio, 85, kAudioObjectPropertyName), "");
  // A failed size query ends the listing: the log below has "size 1 dev#" with no data read after
  // it.
  EXPECT_TRUE(objects(audio, kAudioHardwarePropertyDevices).empty());
  audio.setString(85, kAudioObjectPropertyName, {"Studio"});
  // The string is still set, so the empty result comes from the status alone.
  audio.property(85, kAudioObjectPropertyName).readStatus = -1;
  EXPECT_EQ(stringValue(audio, 85, kAudioObjectPropertyName), "");
  // Every read is in global scope, element 0; a string read offers room for one reference.
  EXPECT_EQ(audio.log, (std::vector<std::string>{"data 87 ppid glob 0", "string 85 lnam glob 0 8",
                                                 "size 1 dev# glob 0", "string 85 lnam glob 0 8"}));
}

TEST(Reads, NumbersAreUnsigned) {
  FakeAudio audio;
  audio.setNumber(7, kAudioProcessPropertyPID, 0xFFFFFFFF);
  EXPECT_EQ(number(audio, 7, kAudioProcessPropertyPID), 4294967295u);
}

TEST(Objects, TheSizeTheReadReportsCountsInWholeIDs) {
  FakeAudio audio;
  audio.setList(kAudioHardwarePropertyDevices, {});
  EXPECT_TRUE(objects(audio, kAudioHardwarePropertyDevices).empty());
  EXPECT_TRUE(audio.calls("data").empty()) << "no data read for a size of 0";

  audio.setList(kAudioHardwarePropertyDevices, {5, 6, 7, 0xFFFFFFFF});
  EXPECT_EQ(objects(audio, kAudioHardwarePropertyDevices),
            (std::vector<AudioObjectID>{5, 6, 7, 4294967295u}));
  // The data read reports 8 bytes where four IDs take 16, so only 8 / 4 = 2 IDs count and the rest
  // of the buffer is dropped.
  audio.property(1, kAudioHardwarePropertyDevices).reportedSize = 8;
  EXPECT_EQ(objects(audio, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{5, 6}));
  // 10 / 4 leaves 2 bytes over, too few for a third ID.
  audio.property(1, kAudioHardwarePropertyDevices).reportedSize = 10;
  EXPECT_EQ(objects(audio, kAudioHardwarePropertyDevices), (std::vector<AudioObjectID>{5, 6}));
  // The size query still succeeds here; a failing data read gives an empty list, not a partial
  // one.
  audio.property(1, kAudioHardwarePropertyDevices).readStatus = -1;
  EXPECT_TRUE(objects(audio, kAudioHardwarePropertyDevices).empty());
  audio.property(1, kAudioHardwarePropertyDevices).sizeStatus = -1;
  EXPECT_TRUE(objects(audio, kAudioHardwarePropertyDevices).empty());
}

}  // namespace
}  // namespace earshot::testing
