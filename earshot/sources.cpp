/*
 * Builds the source list by querying the audio system: processes with running output first, then
 * devices whose input buffers add up to two or more channels. Each entry pairs a key made from
 * object ids with a label for display. A process without a name, or a device whose configuration
 * cannot be read, is skipped, so one bad object does not cost the rest of the list.
 */
#include "sources.h"

#include <cstring>

#include "audio_objects.h"
#include "common/utf8.h"

namespace earshot {
namespace {

constexpr std::uint32_t kProcessNameSize = 256;
const char* const kExcludedNames[] = {"scsynth", "sclang"};

}  // namespace

std::uint32_t inputChannels(const unsigned char* data, std::size_t size) {
  if (size < sizeof(std::uint32_t)) return 0;
  std::uint32_t buffers = 0;
  std::memcpy(&buffers, data, sizeof buffers);
  std::uint32_t channels = 0;
  for (std::uint32_t i = 0; i < buffers; ++i) {
    // The index is widened before the multiplication, so the offset is computed in std::size_t.
    // The buffer count comes from the data and may claim more records than the bytes hold.
    const std::size_t offset = kBufferListHeaderSize + std::size_t{i} * kBufferRecordSize;
    if (offset + kBufferRecordSize > size) break;  // judged on the records present
    std::uint32_t count = 0;
    std::memcpy(&count, data + offset, sizeof count);
    channels += count;
  }
  return channels;
}

std::vector<SourceEntry> inputs(AudioHardware& hardware, ProcessNames& names) {
  std::vector<SourceEntry> list;

  for (AudioObjectID process : objects(hardware, kAudioHardwarePropertyProcessObjectList)) {
    if (number(hardware, process, kAudioProcessPropertyIsRunningOutput) == 0) continue;
    const std::uint32_t pid = number(hardware, process, kAudioProcessPropertyPID);
    char buffer[kProcessNameSize] = {};
    names.procName(pid, buffer, kProcessNameSize);
    // The buffer starts zeroed, so a lookup that writes nothing also ends here.
    if (buffer[0] == '\0') continue;
    // strnlen stops at the buffer's end if the name fills it without a terminator.
    const std::string name(buffer, strnlen(buffer, kProcessNameSize));
    bool excluded = false;
    for (const char* e : kExcludedNames) excluded = excluded || name == e;
    if (excluded) continue;
    list.push_back({"app:" + std::to_string(process) + ":" + std::to_string(pid),
                    utf8::replaceInvalid(name) + " (" + std::to_string(pid) + ")"});
  }

  for (AudioObjectID device : objects(hardware, kAudioHardwarePropertyDevices)) {
    const AudioObjectPropertyAddress where =
        address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput);
    std::uint32_t size = 0;
    if (hardware.getPropertyDataSize(device, where, size) != 0 || size == 0) continue;
    std::vector<unsigned char> data(size, 0);
    std::uint32_t read = size;
    if (hardware.getPropertyData(device, where, read, data.data()) != 0) continue;
    // The smaller size keeps the parse inside the vector whatever `read` holds after the call.
    if (inputChannels(data.data(), std::min<std::size_t>(read, data.size())) < 2) continue;
    list.push_back({"device:" + std::to_string(device),
                    stringValue(hardware, device, kAudioObjectPropertyName)});
  }
  return list;
}

}  // namespace earshot
