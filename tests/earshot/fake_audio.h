// An in-memory audio system: objects with properties, a switch for each failure, and a log
// of every call in order.
#pragma once

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "earshot/audio_hardware.h"
#include "earshot/audio_objects.h"
#include "earshot/tool.h"

namespace earshot::testing {

// Takes the highest byte first, so 0x77686F3F reads "who?". A code padded with spaces keeps them
// in the log.
inline std::string code(std::uint32_t c) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(c >> (24 - 8 * i));
  return s;
}

// One object plays hardware, UUID source and hold, so a single log shows the order of calls across
// all three. Tests fill in properties first; one that was not set up answers kUnknownProperty.
class FakeAudio : public AudioHardware, public UuidSource, public InputHold {
 public:
  static constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(0x77686F3F);  // 'who?'

  // A property is either raw bytes or a string: isString decides which of the two read calls
  // accepts it. sizeStatus and readStatus fail the size query and the read separately.
  struct Property {
    OSStatus sizeStatus = 0;
    OSStatus readStatus = 0;
    std::string bytes;
    // Lets a read claim a size other than the number of bytes it copied.
    std::optional<std::uint32_t> reportedSize;  // what the read says it wrote
    std::deque<std::string> strings;            // successive string values (the last repeats)
    bool isString = false;
  };
  using Key = std::tuple<AudioObjectID, std::uint32_t, std::uint32_t>;
  std::map<Key, Property> properties;
  std::vector<std::string> log;

  // Property set-up.
  Property& property(AudioObjectID id, std::uint32_t selector,
                     std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    // operator[] adds a missing entry, so merely touching a property makes it exist with empty
    // bytes and success statuses. The reference stays valid when others are added, as map nodes do
    // not move.
    return properties[{id, selector, scope}];
  }
  void setNumber(AudioObjectID id, std::uint32_t selector, std::uint32_t value) {
    property(id, selector).bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void setString(AudioObjectID id, std::uint32_t selector, std::vector<std::string> values) {
    Property& p = property(id, selector);
    p.isString = true;
    // At least one value is needed: getPropertyString takes the front without checking.
    p.strings.assign(values.begin(), values.end());
  }
  void setList(std::uint32_t selector, const std::vector<AudioObjectID>& ids) {
    property(kAudioObjectSystemObject, selector)
        .bytes.assign(reinterpret_cast<const char*>(ids.data()),
                      ids.size() * sizeof(AudioObjectID));
  }
  // A process object: running-output flag and PID.
  void addProcess(AudioObjectID id, std::uint32_t running, std::uint32_t pid) {
    processes.push_back(id);
    // The whole list is rewritten from the vector at each call, so IDs appear in the order they
    // were added; adding an ID twice lists it twice.
    setList(kAudioHardwarePropertyProcessObjectList, processes);
    setNumber(id, kAudioProcessPropertyIsRunningOutput, running);
    setNumber(id, kAudioProcessPropertyPID, pid);
  }
  // A device with input buffers of the given channel counts (claiming `claimed` buffers
  // when set) and a name.
  void addDevice(AudioObjectID id, std::vector<std::uint32_t> channels,
                 std::optional<std::string> name, std::optional<std::uint32_t> claimed = {}) {
    devices.push_back(id);
    setList(kAudioHardwarePropertyDevices, devices);
    // The layout is a header with the buffer count, then one record per buffer beginning with its
    // channel count; the rest stays zero. Channels {2, 1} give a count of 2 and two records
    // starting with 2 and 1.
    std::string bytes(kBufferListHeaderSize + channels.size() * kBufferRecordSize, '\0');
    // A claimed count changes only the header, not the bytes behind it: claiming three with one
    // channel given leaves two records missing.
    const std::uint32_t count = claimed.value_or(static_cast<std::uint32_t>(channels.size()));
    std::memcpy(bytes.data(), &count, sizeof count);
    for (std::size_t i = 0; i < channels.size(); ++i) {
      std::memcpy(bytes.data() + kBufferListHeaderSize + i * kBufferRecordSize, &channels[i], 4);
    }
    property(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput).bytes =
        bytes;
    // Without a name the property is absent and reading it fails, which differs from an empty
    // name.
    if (name) setString(id, kAudioObjectPropertyName, {*name});
  }
  // The default output device: its ID, name, UID and input-stream size.
  void setDefaultOutput(AudioObjectID id, std::string name, std::string uid,
                        std::uint32_t inputStreamBytes) {
    setNumber(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, id);
    setString(id, kAudioObjectPropertyName, {name});
    setString(id, kAudioDevicePropertyDeviceUID, {uid});
    // The content is only zeros, as the length is what a size query reports: 0 bytes for no input
    // streams, 8 for a device that has some.
    property(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).bytes =
        std::string(inputStreamBytes, '\0');
  }

  // Capture switches and records.
  OSStatus tapStatus = 0, aggregateStatus = 0;
  AudioObjectID nextTapID = 300, nextDeviceID = 400;
  std::vector<TapDescription> taps;
  std::vector<Value> aggregates;
  std::deque<std::string> uuids = {
      "11111111-2222-4333-8444-555555555555", "3F2A9C10-7B4E-4D21-9A6C-0E5B8D7F1234",
      "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "0E5B8D7F-7B4E-4D21-9A6C-3F2A9C101234"};
  int holdResult = 0;

  OSStatus getPropertyDataSize(AudioObjectID id, const AudioObjectPropertyAddress& a,
                               std::uint32_t& size) override {
    log.push_back("size " + std::to_string(id) + " " + code(a.mSelector) + " " + code(a.mScope) +
                  " " + std::to_string(a.mElement));
    auto it = properties.find({id, a.mSelector, a.mScope});
    if (it == properties.end()) return kUnknownProperty;
    if (it->second.sizeStatus != 0) return it->second.sizeStatus;
    // A string property reports 8 whatever the text's length.
    size = static_cast<std::uint32_t>(it->second.isString ? 8 : it->second.bytes.size());
    return 0;
  }
  OSStatus getPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& a,
                           std::uint32_t& size, void* data) override {
    log.push_back("data " + std::to_string(id) + " " + code(a.mSelector) + " " + code(a.mScope) +
                  " " + std::to_string(a.mElement));
    auto it = properties.find({id, a.mSelector, a.mScope});
    if (it == properties.end() || it->second.isString) return kUnknownProperty;
    const Property& p = it->second;
    if (p.readStatus != 0) return p.readStatus;
    // The copy stops at the caller's buffer size: a 4-byte buffer for a list of three IDs gets the
    // first ID and a size of 4.
    const std::size_t n = std::min<std::size_t>(size, p.bytes.size());
    std::memcpy(data, p.bytes.data(), n);
    size = p.reportedSize.value_or(static_cast<std::uint32_t>(n));
    return 0;
  }
  OSStatus getPropertyString(AudioObjectID id, const AudioObjectPropertyAddress& a,
                             std::uint32_t& size, AudioString& value) override {
    log.push_back("string " + std::to_string(id) + " " + code(a.mSelector) + " " + code(a.mScope) +
                  " " + std::to_string(a.mElement) + " " + std::to_string(size));
    auto it = properties.find({id, a.mSelector, a.mScope});
    if (it == properties.end() || !it->second.isString) return kUnknownProperty;
    Property& p = it->second;
    if (p.readStatus != 0) return p.readStatus;
    value = std::make_unique<const std::string>(p.strings.front());
    // Successive reads step through the values and stay on the last: {"a", "b"} reads a, b, b.
    if (p.strings.size() > 1) p.strings.pop_front();
    return 0;
  }
  std::string freshUUID() override {
    // The UUID moves to the back, so the supply does not run out but repeats: with four entries
    // the fifth call gives the first one again.
    std::string u = uuids.front();
    uuids.pop_front();
    uuids.push_back(u);
    return u;
  }
  OSStatus createProcessTap(const TapDescription& d, AudioObjectID& tap) override {
    log.push_back("createTap");
    // Recorded before the status check, so refused requests show up as well; tap is left untouched
    // then. createAggregateDevice keeps the same order.
    taps.push_back(d);
    if (tapStatus != 0) return tapStatus;
    tap = nextTapID;
    return 0;
  }
  OSStatus destroyProcessTap(AudioObjectID tap) override {
    log.push_back("destroyTap " + std::to_string(tap));
    return 0;
  }
  OSStatus createAggregateDevice(const Value& d, AudioObjectID& device) override {
    log.push_back("createAggregate");
    aggregates.push_back(d);
    if (aggregateStatus != 0) return aggregateStatus;
    device = nextDeviceID;
    return 0;
  }
  OSStatus destroyAggregateDevice(AudioObjectID device) override {
    log.push_back("destroyAggregate " + std::to_string(device));
    return 0;
  }
  int holdUntilEndOfInput() override {
    // Returns at once with the result the test chose, so no input is waited for.
    log.push_back("hold");
    return holdResult;
  }

  // Entries of the log that start with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::vector<AudioObjectID> processes, devices;
};

class FakeNames : public ProcessNames {
 public:
  std::map<std::uint32_t, std::string> names;
  std::vector<std::uint32_t> asked;
  void procName(std::uint32_t pid, char* buffer, std::uint32_t size) override {
    asked.push_back(pid);
    auto it = names.find(pid);
    // An unknown PID leaves the buffer as the caller had it.
    if (it == names.end()) return;
    // Leaves room for a terminator but writes none, so the caller must pass a zeroed buffer. The
    // size must be at least 1, since size - 1 is unsigned and would wrap.
    std::memcpy(buffer, it->second.data(), std::min<std::size_t>(size - 1, it->second.size()));
  }
};

// Standard output; writes and flushes also go into the audio log, to check their order.
class FakeOutput : public Output {
 public:
  // The log is borrowed and must outlive this object; without one, just the text and the flush
  // count are kept.
  explicit FakeOutput(std::vector<std::string>* log = nullptr) : log_(log) {}
  std::string text;
  int flushes = 0;
  void write(std::string_view bytes) override {
    text += bytes;
    if (log_) log_->push_back("write");
  }
  void flush() override {
    ++flushes;
    if (log_) log_->push_back("flush");
  }

 private:
  std::vector<std::string>* log_;
};

}  // namespace earshot::testing
