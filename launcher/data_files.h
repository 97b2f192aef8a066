// What the launcher accepts as its data directory and as the files it writes in it, judged on
// the facts the platform reports.
#pragma once

#include <optional>
#include <string>

#include "platform.h"

namespace quillmere {

enum class FileVerdict {
  Use,          // the user's own regular file with no other name
  NotRegular,   // a symbolic link, a directory, a pipe ... is there
  NotTheUsers,  // it belongs to another user
  Linked,       // it has other names (hard links), which would get what is written
  Failed,       // it could not be opened for another reason
};

// The verdict on a file, `opened` or not, with the facts of what is there. A file that is not
// the user's, or that has another name, is never written: whoever made it or the other name
// would read what the launcher writes, and a mode set on it would change a file elsewhere.
FileVerdict judgeFile(bool opened, const FileFacts& facts);

// True for the verdicts that refuse what is there, as against a file that could not be had.
bool refuses(FileVerdict verdict);

// The message for a refused file at `path`.
std::string refusalText(FileVerdict verdict, const std::string& path);

// What is wrong with the data directory at `path`, as the message that says so; none when
// the launcher can use it. It must have been made or opened (so it is a directory), be the
// user's, and take files.
std::optional<std::string> directoryProblem(const std::string& path, const OpenedDirectory& opened);

}  // namespace quillmere
