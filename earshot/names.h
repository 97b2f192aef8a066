// The names by which earshot's runs know each other in a sound server and in /proc, for every
// backend.
#pragma once

namespace earshot {

// The program's process name, and the client name it connects to a sound server with: a
// process or client whose name starts so is an earshot run (the test tools' names do).
inline constexpr char kProgramName[] = "earshot";
// The key under which a run records where a stream it moved played before.
inline constexpr char kRecordKey[] = "quillmere.origin";

}  // namespace earshot
