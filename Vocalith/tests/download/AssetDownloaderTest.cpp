#include "vocalith/foundation/AssetDownloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/HubFixture.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;

namespace {

class AssetDownloaderTest : public HubFixture {
 protected:
  void SetUp() override {
    HubFixture::SetUp();
    HttpSession::Configuration configuration;
    configuration.temporaryDirectory = root_ / "tmp";
    fs::create_directories(configuration.temporaryDirectory);
    session_ = std::make_unique<HttpSession>(configuration);
    writeFile(hubRepo(Repo::kokoro) / "voices" / "af.bin", "voice bytes");
  }

  std::string url(const std::string& file = "voices/af.bin") const {
    return hub_->baseURL() + filePath(Repo::kokoro, file);
  }

  AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skip = false) const {
    return {"voice af", url(), root_ / "cache" / "voices" / "af.bin", skip, std::move(mode)};
  }

  bool temporaryFolderEmpty() const { return fs::is_empty(root_ / "tmp"); }

  const AppLogger logger_{"TtsResourceDownloader"};
  std::unique_ptr<HttpSession> session_;
};

}  // namespace

TEST_F(AssetDownloaderTest, BothModesPutTheAssetInPlaceReplacingAnOldOne) {
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically),
      AssetDownloader::TransferMode::file(AssetDownloader::replaceWithDownloadedFile),
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode.kind));
    const auto d = descriptor(mode);
    writeFile(d.destinationURL, "old");
    log_->reset();
    EXPECT_EQ(AssetDownloader::fetch(d, *session_, logger_), d.destinationURL);
    EXPECT_EQ(readFile(d.destinationURL), "voice bytes");
    EXPECT_THAT(log_->messages("TtsResourceDownloader"),
                ElementsAre("Downloading voice af\u2026", "Cached voice af at " + d.destinationURL.string()));
    // Neither a temporary download nor a write-in-progress file stays behind.
    EXPECT_TRUE(temporaryFolderEmpty());
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(d.destinationURL.parent_path()), {}),
                ElementsAre(d.destinationURL));
  }
}

TEST_F(AssetDownloaderTest, SkipsAnythingAlreadyAtTheDestinationEvenAFolder) {
  auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically), true);
  fs::create_directories(d.destinationURL);
  EXPECT_EQ(AssetDownloader::fetch(d, *session_, logger_), d.destinationURL);
  EXPECT_TRUE(fs::is_directory(d.destinationURL));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(log_->messages("TtsResourceDownloader").empty());
}

TEST_F(AssetDownloaderTest, FailingStatusesAreInvalidResponsesAndTheHandlerIsNotCalled) {
  bool called = false;
  const auto d =
      descriptor(AssetDownloader::TransferMode::file([&](const fs::path&, const fs::path&) { called = true; }));
  for (int status : {304, 404, 503}) {
    SCOPED_TRACE(status);
    hub_->clearFaults();
    hub_->addFault(filePath(Repo::kokoro, "voices/af.bin"), HubFault::withStatus(status));
    try {
      AssetDownloader::fetch(d, *session_, logger_);
      ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.kind(), AssetDownloader::Error::Kind::invalidResponse);
      EXPECT_EQ(e.statusCode(), status);
      EXPECT_EQ(e.assetDescription(), "voice af");
      EXPECT_EQ(e.description(),
                "Unexpected response (status " + std::to_string(status) + ") while downloading voice af");
    }
    EXPECT_FALSE(called);
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

TEST_F(AssetDownloaderTest, HandlerErrorsPassThroughWithoutTheCachedLine) {
  const auto d = descriptor(AssetDownloader::TransferMode::data(
      [](const Bytes&, const fs::path&) { throw std::runtime_error("disk full"); }));
  EXPECT_THROW(
      {
        try {
          AssetDownloader::fetch(d, *session_, logger_);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THAT(log_->messages("TtsResourceDownloader"), ElementsAre("Downloading voice af\u2026"));
}

TEST_F(AssetDownloaderTest, ReplacingFailsWhenTheOldEntryCannotBeRemovedAndDoesNotMove) {
  // Nobody, root included, can remove an entry of /proc.
  const fs::path temporary = root_ / "tmp" / "download";
  writeFile(temporary, "new");
  EXPECT_THROW(AssetDownloader::replaceWithDownloadedFile(temporary, "/proc/self/status"), fs::filesystem_error);
  EXPECT_EQ(readFile(temporary), "new");
}

TEST_F(AssetDownloaderTest, ParentThatCannotBeCreatedStopsBeforeAnyRequest) {
  writeFile(root_ / "cache", "a file where the folder should be");
  const auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically));
  EXPECT_THROW(AssetDownloader::fetch(d, *session_, logger_), fs::filesystem_error);
  EXPECT_TRUE(hub_->requests().empty());
}

TEST_F(AssetDownloaderTest, AnAssetTheHubTricklesFailsAtTheFloorSpeed) {
  auto config = DownloadUtils::configuration();
  const auto saved = config;
  config.minimumAverageRate = 1000;
  config.rateWindow = 1;
  DownloadUtils::setConfiguration(config);
  hub_->addFault(filePath(Repo::kokoro, "voices/af.bin"), HubFault::slowBody(1, std::chrono::milliseconds(500)));
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically),
      AssetDownloader::TransferMode::file(AssetDownloader::replaceWithDownloadedFile),
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode.kind));
    try {
      AssetDownloader::fetch(descriptor(mode), *session_, logger_);
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkError::Kind::belowMinimumRate);
    }
    EXPECT_FALSE(fs::exists(root_ / "cache" / "voices" / "af.bin"));
  }
  try {
    AssetDownloader::fetchData("voice af", url(), *session_, logger_);
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::belowMinimumRate);
  }
  DownloadUtils::setConfiguration(saved);
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyOrFails) {
  const Bytes body = AssetDownloader::fetchData("voice af", url(), *session_, logger_);
  EXPECT_EQ(std::string(body.begin(), body.end()), "voice bytes");
  EXPECT_THAT(log_->messages("TtsResourceDownloader"), ElementsAre("Fetching voice af from " + url()));

  try {
    AssetDownloader::fetchData("missing", url("voices/none.bin"), *session_, logger_);
    ADD_FAILURE() << "no error";
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.statusCode(), 404);
  }
  int closedPort;
  {
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    closedPort = server.port();
  }
  EXPECT_THROW(
      AssetDownloader::fetchData("x", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", *session_, logger_),
      NetworkError);
}
