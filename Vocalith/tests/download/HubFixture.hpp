// Shared set-up of the download tests: a folder with a loopback hub's files, a
// models folder that is the package's model cache ($XDG_DATA_HOME points
// into the test's folder), the hub's address in $REGISTRY_URL, no tokens, a
// private log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/LogCapture.hpp"
#include "support/LoopbackHub.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/foundation/Repo.hpp"

namespace vocalith::testsupport {

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("vocalith-hub-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "hub");
    data_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (root_ / "data").string());
    std::filesystem::create_directories(models());
    hub_ = std::make_unique<LoopbackHub>(root_ / "hub");
    registry_ = std::make_unique<ScopedEnvironment>("REGISTRY_URL", hub_->baseURL());
    log_ = std::make_unique<LogCapture>();
  }

  void TearDown() override {
    log_.reset();
    hub_.reset();
    data_.reset();
    std::filesystem::remove_all(root_);
  }

  // The hub's copy of a repository ("owner/repository").
  std::filesystem::path hubRepo(Repo repo) const { return root_ / "hub" / std::string(repo.remoteRepository()); }
  // The models folder of the model cache.
  std::filesystem::path models() const { return root_ / "data" / "Vocalith" / "Models"; }
  std::filesystem::path cache(Repo repo) const { return models() / std::string(repo.folderName()); }

  static void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string listingPath(Repo repo, const std::string& folder = {}) const {
    return "/api/models/" + std::string(repo.remoteRepository()) + "/tree/main" + (folder.empty() ? "" : "/" + folder);
  }
  std::string filePath(Repo repo, const std::string& file) const {
    return "/" + std::string(repo.remoteRepository()) + "/resolve/main/" + file;
  }

  std::filesystem::path root_;
  std::unique_ptr<LoopbackHub> hub_;
  std::unique_ptr<ScopedEnvironment> registry_;
  std::unique_ptr<ScopedEnvironment> data_;
  std::unique_ptr<LogCapture> log_;
  ScopedEnvironment token1_{"HF_TOKEN", nullptr};
  ScopedEnvironment token2_{"HUGGING_FACE_HUB_TOKEN", nullptr};
  ScopedEnvironment token3_{"HUGGINGFACEHUB_API_TOKEN", nullptr};
};

}  // namespace vocalith::testsupport
