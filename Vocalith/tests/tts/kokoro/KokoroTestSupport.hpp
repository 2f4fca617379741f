// Shared set-up of the Kokoro language tests: a private speech-synthesis cache
// (its Kokoro model folder optionally filled with the fixture repository), a
// loopback model hub serving the Kokoro repository, a private log, and the
// environment variable "CI" cleared (CI itself runs with CI=true).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.hpp"
#include "support/LoopbackHub.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/tts/kokoro/KokoroChunker.hpp"

namespace vocalith::kokorotest {

class KokoroTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // <cache>/vocalith/Models/kokoro, not created.
  std::filesystem::path modelFolder() const;
  // The hub's copy of the Kokoro repository, created.
  std::filesystem::path hubRepository() const;
  // The decoded hub path of a repository file.
  static std::string hubFilePath(const std::string& file);

  // The fixture repository in the Kokoro model folder.
  void installFixture() const;
  // Starts the loopback hub and points the package at it.
  testsupport::LoopbackHub& startHub();
  // Points the package at a hub address where nothing listens.
  void useUnreachableHub();

  // "CI" present (with the given value) for the rest of the test.
  void setCI(const char* value = "true");

  // The shared grapheme-to-phoneme models back to their first state, so a test
  // sees them load from this test's folder.
  static void unloadSharedModels();

  static void replace(std::unique_ptr<testsupport::ScopedEnvironment>& variable, const char* name, const char* value);

  static void writeFile(const std::filesystem::path& path, const std::string& content);
  static std::string readFile(const std::filesystem::path& path);

  std::vector<std::string> messages(const std::string& category) const { return log_->messages(category); }

  std::filesystem::path root_;
  std::unique_ptr<testsupport::ScopedEnvironment> cache_;
  std::unique_ptr<testsupport::ScopedEnvironment> ci_;
  std::unique_ptr<testsupport::ScopedEnvironment> registry_;
  std::unique_ptr<testsupport::LoopbackHub> hub_;
  std::unique_ptr<testsupport::LogCapture> log_;
};

// The fixture vocabulary's symbols as the chunker's set.
KokoroChunker::VocabularySet fixtureVocabulary();
// The fixture lexicon's maps as the chunker's lexicons.
KokoroChunker::Lexicon fixtureLexicon();
KokoroChunker::Lexicon fixtureCaseSensitiveLexicon();

// Tokens written as one string of symbols separated by spaces ("k ˈ æ t"); "_" stands for the space token.
std::vector<std::string> tokens(const std::string& spaced);
// The reverse, for messages.
std::string spaced(const std::vector<std::string>& tokens);

}  // namespace vocalith::kokorotest
