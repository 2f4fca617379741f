// Every entry below a folder with its content, to show that something left a
// folder exactly as it was.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vocalith::testsupport {

// Relative path -> the file's size and a hash of its bytes ("<folder>" for a
// folder, "<link> target" for a link), short enough to print when two
// snapshots differ. Empty when the folder does not exist.
std::map<std::string, std::string> snapshotFolder(const std::filesystem::path& folder);

}  // namespace vocalith::testsupport
