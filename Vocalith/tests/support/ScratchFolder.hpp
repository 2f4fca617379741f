// Scratch folders for a test program: one per name, empty when first asked
// for and removed when the program exits.
#pragma once

#include <filesystem>
#include <string>

namespace vocalith::testsupport {

// The temporary folder's "<stem>-<pid>", made empty on the first call with
// this stem; the same path afterwards.
const std::filesystem::path& scratchFolder(const std::string& stem);

}  // namespace vocalith::testsupport
