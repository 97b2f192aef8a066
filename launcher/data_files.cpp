/*
 * Turns reported facts about a file or directory into a verdict or a message, without touching the
 * disk. For files, judgeFile decides and refusalText words the refusals; directoryProblem does
 * both for the directory.
 */
#include "data_files.h"

#include "texts.h"

namespace quillmere {

FileVerdict judgeFile(bool opened, const FileFacts& facts) {
  if (!opened && facts.kind == FileKind::Missing) return FileVerdict::Failed;
  // Kind is tested before link count, so a directory with two links is NotRegular, while the
  // user's regular file with two links is Linked even if it was not opened.
  if (facts.kind != FileKind::Regular) return FileVerdict::NotRegular;
  if (!facts.usersOwn) return FileVerdict::NotTheUsers;
  if (facts.links > 1) return FileVerdict::Linked;
  return opened ? FileVerdict::Use : FileVerdict::Failed;
}

bool refuses(FileVerdict verdict) {
  return verdict == FileVerdict::NotRegular || verdict == FileVerdict::NotTheUsers ||
         verdict == FileVerdict::Linked;
}

std::string refusalText(FileVerdict verdict, const std::string& path) {
  switch (verdict) {
    case FileVerdict::NotTheUsers:
      return path + texts::kNotTheUsersAfter;
    case FileVerdict::Linked:
      return path + texts::kLinkedAfter;
    // Use and Failed would land here too, so call this only when refuses() is true.
    default:
      return path + texts::kNotRegularAfter;
  }
}

std::optional<std::string> directoryProblem(const std::string& path,
                                            const OpenedDirectory& opened) {
  const auto cannotUse = [&path](const std::string& reason) {
    return texts::kDataDirectoryBefore + path + texts::kDataDirectoryMiddle + reason +
           texts::kDataDirectoryAfter;
  };
  if (!opened.directory) return cannotUse(opened.error);
  if (!opened.facts.usersOwn) return path + texts::kNotTheUsersAfter;
  if (!opened.unwritable.empty()) return cannotUse(opened.unwritable);
  return std::nullopt;
}

}  // namespace quillmere
