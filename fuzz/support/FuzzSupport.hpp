// What the fuzz targets share: the input as text, a scratch folder of the
// process for parsers that read files, and inputs made of named sections.
//
// The support library also defines LLVMFuzzerInitialize, which runs before
// the first input: it points $TMPDIR and the $XDG_* folders into the scratch
// folder (nothing under test writes anywhere else) and turns the process log
// down to faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace murmelo::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process alone, "murmelo-fuzz-<pid>" in /dev/shm when that
// can be written (files there cost no disk), else in $TMPDIR or /tmp. Made on
// first use and removed at a normal exit; folders that crashed processes left
// behind are swept away the next time a target starts.
const std::filesystem::path& scratchFolder();

// Replaces `file` with `bytes`; throws std::runtime_error when it cannot.
void writeFile(const std::filesystem::path& file, std::string_view bytes);

// An input of several files: the part before the first marker line is
// section "", each marker line "--8<-- <name>" starts section <name>. A name
// given twice keeps its first section.
//
//   program(1.0) ...
//   --8<-- weights/weight.bin
//   <bytes>
//   --8<-- metadata.json
//   {...}
std::map<std::string, std::string_view, std::less<>> sections(std::string_view input);
// The marker line that starts section `name`, line feed included.
std::string sectionMarker(std::string_view name);

}  // namespace murmelo::fuzz
