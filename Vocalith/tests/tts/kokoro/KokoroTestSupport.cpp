/*
 * Gives each Kokoro test a world of its own: a temporary folder that holds the cache and the hub's
 * files, environment variables pointing there, a captured log and unloaded shared models. SetUp
 * builds this and TearDown undoes it, so tests in one process do not see each other's state. The
 * helpers then fill the model folder, start or replace the hub, and convert between token lists
 * and readable strings.
 */
#include "tts/kokoro/KokoroTestSupport.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "KokoroFixture.hpp"
#include "vocalith/tts/kokoro/G2PModel.hpp"
#include "vocalith/tts/kokoro/MultilingualG2PModel.hpp"

namespace fs = std::filesystem;

namespace vocalith::kokorotest {

void KokoroTest::SetUp() {
  // The process id separates test programs running at once, and the counter separates tests within
  // one program.
  static std::atomic<int> counter{0};
  root_ =
      fs::temp_directory_path() / ("vocalith-kokoro-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same id may have left a folder behind.
  fs::remove_all(root_);
  fs::create_directories(root_ / "cache");
  cache_ = std::make_unique<testsupport::ScopedEnvironment>("XDG_CACHE_HOME", (root_ / "cache").string());
  ci_ = std::make_unique<testsupport::ScopedEnvironment>("CI", nullptr);
  // A loopback address, so a test that starts no hub cannot reach the real one by accident.
  registry_ = std::make_unique<testsupport::ScopedEnvironment>("REGISTRY_URL", "http://127.0.0.1:9/unused");
  log_ = std::make_unique<testsupport::LogCapture>();
  unloadSharedModels();
}

// Also runs after a SetUp that stopped early with GTEST_SKIP. The pointers are then empty, so
// resetting them does nothing, and root_ is an empty path with nothing to remove.
void KokoroTest::TearDown() {
  unloadSharedModels();
  log_.reset();
  hub_.reset();
  registry_.reset();
  ci_.reset();
  cache_.reset();
  std::error_code ignored;
  // A folder that cannot be removed must not fail a test that has already finished, hence the form
  // that does not throw.
  fs::remove_all(root_, ignored);
}

fs::path KokoroTest::modelFolder() const { return root_ / "cache" / "vocalith" / "Models" / "kokoro"; }

fs::path KokoroTest::hubRepository() const {
  // The hub serves "hub", two levels up, so owner and repository name are part of the request
  // path. The "resolve/main" in hubFilePath belongs to the address only.
  const fs::path repository = root_ / "hub" / "Vocalithlabs" / "kokoro-82m-coreml";
  fs::create_directories(repository);
  return repository;
}

std::string KokoroTest::hubFilePath(const std::string& file) {
  return "/Vocalithlabs/kokoro-82m-coreml/resolve/main/" + file;
}

void KokoroTest::installFixture() const { kokorofixture::writeRepository(modelFolder()); }

testsupport::LoopbackHub& KokoroTest::startHub() {
  hubRepository();
  hub_ = std::make_unique<testsupport::LoopbackHub>(root_ / "hub");
  replace(registry_, "REGISTRY_URL", hub_->baseURL().c_str());
  return *hub_;
}

void KokoroTest::useUnreachableHub() {
  // A port that was just listening and is closed now refuses connections.
  std::string address;
  {
    // The inner block ends the hub's life before its address is used; the address is copied out
    // first.
    testsupport::LoopbackHub closed(root_);
    address = closed.baseURL();
  }
  replace(registry_, "REGISTRY_URL", address.c_str());
}

void KokoroTest::setCI(const char* value) { replace(ci_, "CI", value); }

void KokoroTest::replace(std::unique_ptr<testsupport::ScopedEnvironment>& variable, const char* name,
                         const char* value) {
  // The old setting goes first, so the new one remembers the value from before the test.
  variable.reset();
  // Assigning without the reset would build the new setting first and then destroy the old one,
  // whose restoring would undo the new value.
  variable = std::make_unique<testsupport::ScopedEnvironment>(name, value);
}

void KokoroTest::unloadSharedModels() {
  // These objects live as long as the process, so whatever one test loads would still be there for
  // the next.
  G2PModel& english = G2PModel::shared();
  english.setGraphemeToId(std::nullopt);
  english.setIdToPhoneme(std::nullopt);
  english.setBosTokenId(1);
  english.setEosTokenId(2);
  english.setUnkTokenId(3);
  english.setEncoder(nullptr);
  english.setDecoder(nullptr);
  MultilingualG2PModel::shared().setEncoder(nullptr);
  MultilingualG2PModel::shared().setDecoder(nullptr);
}

void KokoroTest::writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the content can be read back at
  // once. Binary mode keeps the bytes unchanged.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string KokoroTest::readFile(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

KokoroChunker::VocabularySet fixtureVocabulary() {
  const auto& symbols = kokorofixture::vocabularySymbols();
  return KokoroChunker::VocabularySet(symbols.begin(), symbols.end());
}

KokoroChunker::Lexicon fixtureLexicon() {
  const auto& lexicon = kokorofixture::lexiconLower();
  return KokoroChunker::Lexicon(lexicon.begin(), lexicon.end());
}

KokoroChunker::Lexicon fixtureCaseSensitiveLexicon() {
  const auto& lexicon = kokorofixture::lexiconCaseSensitive();
  return KokoroChunker::Lexicon(lexicon.begin(), lexicon.end());
}

std::vector<std::string> tokens(const std::string& spacedTokens) {
  std::istringstream in(spacedTokens);
  std::vector<std::string> out;
  // For example, "t _ k" becomes "t", " " and "k". The underscore is needed because reading by
  // whitespace would swallow a real space token.
  for (std::string token; in >> token;) out.push_back(token == "_" ? " " : token);
  return out;
}

std::string spaced(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& token : list) {
    if (!out.empty()) out += ' ';
    out += token == " " ? "_" : token;
  }
  return out;
}

}  // namespace vocalith::kokorotest
