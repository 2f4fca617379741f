// The steps of loading a bundle that Model::load and inspectBundle share.
#pragma once

#include <filesystem>
#include <string>

#include "Executable.hpp"
#include "Program.hpp"
#include "mlrt/ModelDescription.hpp"

namespace mlrt::detail {

struct ParsedBundle {
  std::filesystem::path programFile;
  Program program;
  Function* function = nullptr;  // the one that runs
};

// Checks the bundle's folder and program file, parses the program (reading
// stored constants through `blobs`) and picks the function: `functionName`,
// else "main", else the first. Throws the load errors of Model::load.
ParsedBundle parseBundle(const std::filesystem::path& bundle, const std::string& functionName, BlobReader& blobs);

// The description: the function's signature, then metadata.json when present.
ModelDescription describeBundle(const std::filesystem::path& bundle, const Executable& executable,
                                const std::string& functionName);

}  // namespace mlrt::detail
