// The server's routing memory (module-stream-restore): every stream move is recorded as the
// routing of the stream's restore key, so a capture's moves would pin the app (and every
// program with the same key) to the tap. The entries are read before moves and written back
// after them, so that the memory is exactly what it was.
#pragma once

#include <pulse/ext-stream-restore.h>

#include <string>
#include <vector>

namespace earshot::pulse {

class PulseBackend;

class RoutingMemory {
 public:
  // Reads the entries; a server without the extension has no routing memory to keep.
  explicit RoutingMemory(PulseBackend& backend);
  // Puts back every entry that changed since it was read and removes those that appeared.
  void restore();

 private:
  struct Entry {
    std::string name;
    pa_channel_map map{};
    pa_cvolume volume{};
    std::string device;
    bool hasDevice = false;
    int mute = 0;
    bool operator==(const Entry& other) const;
  };
  bool read(std::vector<Entry>& entries);

  PulseBackend& backend_;
  bool valid_ = false;
  std::vector<Entry> saved_;
};

}  // namespace earshot::pulse
