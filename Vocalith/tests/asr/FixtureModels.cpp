/*
 * Writes the fixture models to a temporary folder and loads them on the first call of shared();
 * later calls return that same instance, and its destructor removes the folder at exit.
 */
#include "asr/FixtureModels.hpp"

#include <unistd.h>

namespace fs = std::filesystem;

namespace vocalith::testsupport {

const FixtureModels& FixtureModels::shared() {
  static const FixtureModels instance;
  return instance;
}

FixtureModels::FixtureModels() {
  // The process id keeps concurrent test programs apart; leftovers under a reused id are cleared
  // first.
  root_ = fs::temp_directory_path() / ("vocalith-asr-fixture-" + std::to_string(::getpid()));
  fs::remove_all(root_);
  models_ = root_ / "models";
  asrfixture::writeModelSet(familyFolder());
  loaded_ = AsrModels::load(familyFolder(), AsrModels::defaultConfiguration(), AsrModelVersion::v3);
}

FixtureModels::~FixtureModels() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

void copyFamily(const fs::path& source, const fs::path& destination) {
  fs::create_directories(destination);
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace vocalith::testsupport
