// Folders that hold the person's files. Each folder made here is the
// owner's alone (0700) whatever the umask, as the XDG base-folder rules ask
// of the folders they name: under a umask of 002 a plain mkdir would let the
// person's group add, remove and replace entries, links included. Folders
// already there are left as they are (and a link on the way is followed: the
// person may keep such a folder elsewhere).
//
// May be called from any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace support {

// Makes `folder` and every missing folder above it. No error when all of
// them are there (another process making one at the same time included);
// otherwise the error of the first that could not be made, ENOTDIR when
// something that is no folder stands in the way.
std::error_code create_private_folders(const std::filesystem::path& folder);

}  // namespace support
