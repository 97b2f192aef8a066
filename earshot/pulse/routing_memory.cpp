/*
 * Takes a copy of the server's stream-restore entries when constructed; restore reads them again
 * and sends back only the differences. So the object must exist before the first move, and restore
 * must run once the moves have taken effect, as PulseBackend::release does around awaitMoves.
 */
#include "routing_memory.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include "pulse_audio.h"

namespace earshot::pulse {

bool RoutingMemory::Entry::operator==(const Entry& other) const {
  return name == other.name && hasDevice == other.hasDevice && device == other.device &&
         mute == other.mute && pa_channel_map_equal(&map, &other.map) &&
         pa_cvolume_equal(&volume, &other.volume);
}

RoutingMemory::RoutingMemory(PulseBackend& backend) : backend_(backend) {
  valid_ = read(saved_);
}

bool RoutingMemory::read(std::vector<Entry>& entries) {
  struct Reading {
    std::vector<Entry>* entries;
    bool ended = false;
  } reading{&entries};
  const bool done = backend_.wait(pa_ext_stream_restore_read(
      backend_.context(),
      [](pa_context*, const pa_ext_stream_restore_info* info, int eol, void* data) {
        auto* r = static_cast<Reading*>(data);
        if (eol != 0) {
          // A positive eol ends the list and a negative one reports failure, so a partial list
          // does not count as read.
          r->ended = eol > 0;
          return;
        }
        if (!info || !info->name) return;
        Entry e;
        e.name = info->name;
        e.map = info->channel_map;
        e.volume = info->volume;
        e.hasDevice = info->device != nullptr;
        e.device = info->device ? info->device : "";
        e.mute = info->mute;
        r->entries->push_back(std::move(e));
      },
      &reading));
  return done && reading.ended;
}

void RoutingMemory::restore() {
  // With no complete saved list, entries that were there all along would look new and be deleted.
  if (!valid_) return;
  std::vector<Entry> now;
  if (!read(now)) return;
  std::vector<pa_ext_stream_restore_info> writes;
  std::vector<const char*> deletes;
  for (const Entry& e : now) {
    const auto was = std::find_if(saved_.begin(), saved_.end(),
                                  [&](const Entry& s) { return s.name == e.name; });
    if (was == saved_.end()) {
      // With a and b saved, and a changed and c present now, a is rewritten, c deleted, and b
      // written back by the second loop. The requests borrow strings from now and saved_, which
      // must stay unchanged until they are sent.
      deletes.push_back(e.name.c_str());
    } else if (!(*was == e)) {
      writes.push_back({was->name.c_str(), was->map, was->volume,
                        was->hasDevice ? was->device.c_str() : nullptr, was->mute});
    }
  }
  for (const Entry& s : saved_) {
    const bool present =
        std::any_of(now.begin(), now.end(), [&](const Entry& e) { return e.name == s.name; });
    if (!present) {
      writes.push_back(
          {s.name.c_str(), s.map, s.volume, s.hasDevice ? s.device.c_str() : nullptr, s.mute});
    }
  }
  std::vector<pa_operation*> operations;
  if (!writes.empty()) {
    // Replace mode overwrites entries of the same name and leaves others alone; the 0 leaves
    // playing streams as they are.
    operations.push_back(
        pa_ext_stream_restore_write(backend_.context(), PA_UPDATE_REPLACE, writes.data(),
                                    static_cast<unsigned>(writes.size()), 0, nullptr, nullptr));
  }
  if (!deletes.empty()) {
    // The delete call takes no count: a null pointer ends the array.
    deletes.push_back(nullptr);
    operations.push_back(
        pa_ext_stream_restore_delete(backend_.context(), deletes.data(), nullptr, nullptr));
  }
  backend_.waitAll(operations);
}

}  // namespace earshot::pulse
