// The recognizer's fixture model set, written once per test program into a
// models folder of its own and loaded once; tests share the loaded set
// (models are immutable and may serve several threads).
#pragma once

#include <filesystem>

#include "AsrFixture.hpp"
#include "vocalith/asr/AsrModels.hpp"

namespace vocalith::testsupport {

class FixtureModels {
 public:
  // The split front end of version v3.
  static const FixtureModels& shared();

  const std::filesystem::path& modelsFolder() const { return models_; }
  std::filesystem::path familyFolder() const { return models_ / "parakeet-tdt-0.6b-v3"; }
  const AsrModels& models() const { return loaded_; }

  ~FixtureModels();

 private:
  FixtureModels();
  std::filesystem::path root_;
  std::filesystem::path models_;
  AsrModels loaded_;
};

// Copies a fixture family folder (every file) to `destination`.
void copyFamily(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace vocalith::testsupport
