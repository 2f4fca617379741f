// Compiling a model package into a bundle in a temporary folder.
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "BlobStorage.hpp"
#include "BundleFiles.hpp"
#include "Executable.hpp"
#include "JsonFile.hpp"
#include "mlrt/Model.hpp"
#include "support/private_folders.hpp"

namespace mlrt {
namespace detail {

// The file is replaced if it exists and holds just the 16 header bytes: twelve characters of text,
// then 1, 0, 0, 0.
void writeBundleData(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const char header[16] = {'m', 'l', 'r', 't', '-', 'b', 'u', 'n', 'd', 'l', 'e', '\n', 1, 0, 0, 0};
  out.write(header, sizeof header);
  if (!out) throw ModelError(ModelError::Kind::invalidBundle, "cannot write " + file.string());
}

}  // namespace detail

// The package is checked as a whole, down to building its functions, before a folder is made, so a
// rejected package leaves nothing on disk. On success the temporary folder stays, and the returned
// path lies inside it.
std::filesystem::path Model::compileModel(const std::filesystem::path& package) {
  namespace fs = std::filesystem;
  // It throws and never returns; the declared path type just lets callers write `return
  // fail(...)`.
  auto fail = [&](const std::string& reason) -> fs::path {
    throw ModelError(ModelError::Kind::compileFailed, package.string() + ": " + reason);
  };
  std::error_code ec;
  if (!fs::is_directory(package, ec)) return fail("no such model package");
  const auto manifestFile = package / "Manifest.json";
  if (!fs::is_regular_file(manifestFile, ec)) return fail("missing Manifest.json");
  std::string root = "Data/model.mil";
  try {
    auto manifest = detail::parseJson(detail::readFile(manifestFile, detail::kMaxJsonFileBytes));
    if (!manifest.is_object()) return fail("Manifest.json is not an object");
    // A missing or non-string rootModel keeps the default path.
    if (auto it = manifest.find("rootModel"); it != manifest.end() && it->is_string()) root = it->get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Manifest.json cannot be read: ") + e.what());
  }
  // An absolute root would replace the package path in the join below. The search is for the two
  // characters anywhere, so a name like "a..b.mil" is refused too.
  if (root.find("..") != std::string::npos || fs::path(root).is_absolute())
    return fail("the root model lies outside the package");
  const fs::path programFile = package / root;
  if (!fs::is_regular_file(programFile, ec)) return fail("missing " + root);
  const fs::path data = programFile.parent_path();
  try {
    detail::BlobFileReader blobs(data, programFile.string());
    const detail::Program program =
        detail::parseProgram(detail::readFile(programFile, detail::kMaxProgramBytes), programFile.string(), &blobs);
    // Construction is itself the test: it throws on unresolved or doubly defined names, and the
    // object is then dropped.
    for (const auto& function : program.functions) detail::Executable check(function, programFile.string());
  } catch (const ModelError& e) {
    return fail(e.description());
  }
  // A folder of our own, the owner's alone whatever the umask: the bundle is
  // copied from it into a model cache, and nobody else may change it before.
  std::string pattern = (fs::temp_directory_path() / "mlrt-compile-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` names the real folder
  // afterwards.
  if (!::mkdtemp(pattern.data())) return fail(std::string("cannot make a temporary folder: ") + std::strerror(errno));
  const fs::path folder(pattern);
  const fs::path bundle = folder / (package.stem().string() + ".mlmodelc");
  try {
    // Thrown so that the handler below also removes the temporary folder in this case.
    if (const std::error_code made = support::create_private_folders(bundle)) {
      throw fs::filesystem_error("cannot create folder", bundle, made);
    }
    fs::copy_file(programFile, bundle / "model.mil");
    if (fs::is_directory(data / "weights")) fs::copy(data / "weights", bundle / "weights", fs::copy_options::recursive);
    if (fs::is_regular_file(data / "metadata.json")) fs::copy_file(data / "metadata.json", bundle / "metadata.json");
    detail::writeBundleData(bundle / "coremldata.bin");
  } catch (const std::exception& e) {
    // The error code overload keeps a failed removal from replacing the error being reported.
    fs::remove_all(folder, ec);
    return fail(std::string("cannot write the bundle: ") + e.what());
  }
  return bundle;
}

}  // namespace mlrt
