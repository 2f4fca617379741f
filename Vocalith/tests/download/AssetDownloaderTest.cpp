/*
 * Runs asset downloads against a loopback hub and checks what ends up on disk, in the log and in
 * the hub's request list. An asset can be stored through a handler that takes its bytes or one
 * that takes a temporary file, and several tests run the same steps through both. The fixture
 * serves one small file and gives the HTTP session a temporary folder of its own, so leftovers of
 * a transfer can be seen. A fault set on the hub lasts until it is cleared, which is why loops
 * clear the faults before they set the next one.
 */
#include "vocalith/foundation/AssetDownloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/HubFixture.hpp"
#include "support/ScopedDownloadConfig.hpp"
#include "support/ScopedUmask.hpp"
#include "support/testing/loopback_web_server.hpp"
#include "vocalith/foundation/DownloadUtils.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using ::testing::ElementsAre;

namespace {

// Adds to the hub fixture a session with a known temporary folder and one asset to fetch. Tests
// build a descriptor, pass it to fetch with session_ and logger_, then look at the destination.
class AssetDownloaderTest : public HubFixture {
 protected:
  // The base set-up goes first because the lines after it use root_ and the hub's folder. The
  // temporary folder is made before the session that is told to use it.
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

  // No size limit is set here; the test of the bounds sets maximumBytes on the descriptor it gets
  // back.
  AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skip = false) const {
    return {"voice af", url(), root_ / "cache" / "voices" / "af.bin", skip, std::move(mode)};
  }

  // is_empty throws if the folder does not exist, so this also depends on the folder made in
  // SetUp.
  bool temporaryFolderEmpty() const { return fs::is_empty(root_ / "tmp"); }

  // The category has to match the name the tests pass to log_->messages, or they would find no
  // lines.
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
    // An old file is put at the destination for both modes, so each has to replace it rather than
    // merely create it.
    writeFile(d.destinationURL, "old");
    log_->reset();
    EXPECT_EQ(AssetDownloader::fetch(d, *session_, logger_), d.destinationURL);
    EXPECT_EQ(readFile(d.destinationURL), "voice bytes");
    EXPECT_THAT(log_->messages("TtsResourceDownloader"),
                ElementsAre("Downloading voice af\u2026", "Cached voice af at " + d.destinationURL.string()));
    // Neither a temporary download nor a write-in-progress file stays behind.
    EXPECT_TRUE(temporaryFolderEmpty());
    // Lists the whole destination folder: the asset must be the one entry, which would show up any
    // helper file written next to it.
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(d.destinationURL.parent_path()), {}),
                ElementsAre(d.destinationURL));
  }
}

// Assets go to the speech-synthesis cache in the person's cache folder: the
// folders made for them are the owner's alone and no one else may change the
// file, in either mode and whatever the umask.
TEST_F(AssetDownloaderTest, FoldersAreTheOwnersAloneAndTheFileTheOwnersToChangeWhateverTheUmask) {
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically),
      AssetDownloader::TransferMode::file(AssetDownloader::replaceWithDownloadedFile),
  };
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(static_cast<int>(mode.kind)));
      // Folders left from the round before would keep their old modes, so the whole cache goes and
      // is made again under the umask of this round.
      fs::remove_all(root_ / "cache");
      const ScopedUmask umask(mask);
      const auto d = descriptor(mode);
      AssetDownloader::fetch(d, *session_, logger_);
      // A umask alone could not give these modes: a folder made with 0777 would end as 0755 under
      // 022 and 0775 under 002, and a file made with 0666 would end as 0664 under 002. They have
      // to be set whatever the umask is.
      EXPECT_EQ(permissionBits(root_ / "cache"), 0700u);
      EXPECT_EQ(permissionBits(root_ / "cache" / "voices"), 0700u);
      EXPECT_EQ(permissionBits(d.destinationURL), 0644u);
    }
  }
}

TEST_F(AssetDownloaderTest, SkipsAnythingAlreadyAtTheDestinationEvenAFolder) {
  auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically), true);
  // A folder stands where the file should be, to show that skipping looks at existence and not at
  // the kind of entry. No request and no log line follow.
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
  // 304 is in the list because it is neither an error status nor a body to store, and it has to
  // fail like the others.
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
    // The flag is shared by all rounds, so one call of the handler would fail this round and those
    // after it.
    EXPECT_FALSE(called);
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

TEST_F(AssetDownloaderTest, HandlerErrorsPassThroughWithoutTheCachedLine) {
  const auto d = descriptor(AssetDownloader::TransferMode::data(
      [](const Bytes&, const fs::path&) { throw std::runtime_error("disk full"); }));
  // The inner catch checks the message and throws again, so EXPECT_THROW still sees the exception
  // and checks its type.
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
  // The temporary file must still hold its content afterwards, which shows that the old entry is
  // removed first and a failure there ends the call before the move.
  EXPECT_THROW(AssetDownloader::replaceWithDownloadedFile(temporary, "/proc/self/status"), fs::filesystem_error);
  EXPECT_EQ(readFile(temporary), "new");
}

TEST_F(AssetDownloaderTest, ParentThatCannotBeCreatedStopsBeforeAnyRequest) {
  // A plain file named cache makes it impossible to create cache/voices below it.
  writeFile(root_ / "cache", "a file where the folder should be");
  const auto d = descriptor(AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically));
  EXPECT_THROW(AssetDownloader::fetch(d, *session_, logger_), fs::filesystem_error);
  EXPECT_TRUE(hub_->requests().empty());
}

// Each transfer is bounded as one hub file of the asset's size: a body past
// its maximum is stopped as it arrives, and a trickle is stopped by the time a
// file of that size may take, or sooner by the floor speed; the error names
// the asset and the bound, and nothing is stored.
TEST_F(AssetDownloaderTest, TransfersPastTheirBoundsStopNamingTheAssetAndTheBound) {
  ScopedDownloadConfig bounds(ScopedDownloadConfig::quick(2));
  const std::string path = filePath(Repo::kokoro, "voices/af.bin");
  writeFile(hubRepo(Repo::kokoro) / "voices" / "af.bin", std::string(5000, 'v'));
  std::vector<PastTheBounds> cases = pastTheBounds(4096);
  // The braces build a new element, with its own copy of the reason, before push_back can move the
  // vector's storage.
  cases.push_back({"announced larger", HubFault::slowBody(5000, std::chrono::milliseconds(0)), cases[0].reason});
  cases.push_back({"under the floor", HubFault::trickle(1, std::chrono::milliseconds(500)),
                   "the hub sent less than 1000 bytes a second over 1 second"});
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data(AssetDownloader::writeDataAtomically),
      AssetDownloader::TransferMode::file(AssetDownloader::replaceWithDownloadedFile),
  };
  // Turns any outcome into a string, so a wrong error type or no error at all shows up in the
  // comparison with the expected text.
  const auto stopped = [](const auto& transfer) -> std::string {
    try {
      transfer();
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.kind(), AssetDownloader::Error::Kind::transferStopped);
      return e.description();
    } catch (const std::exception& e) {
      return std::string("other error: ") + e.what();
    }
    return "no error";
  };
  for (const PastTheBounds& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault(path, c.fault);
    const std::string expected = "Stopped downloading voice af: " + c.reason;
    for (const auto& mode : modes) {
      auto d = descriptor(mode);
      d.maximumBytes = 4096;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(stopped([&] { AssetDownloader::fetch(d, *session_, logger_); }), expected);
      // A loose ceiling: it catches a transfer that runs on, without making the test depend on the
      // speed of the machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      EXPECT_FALSE(fs::exists(d.destinationURL));
      EXPECT_TRUE(temporaryFolderEmpty());
    }
    // fetchData has no descriptor, so the same limit goes in as an argument. The error text must
    // not differ from that of fetch.
    EXPECT_EQ(stopped([&] { AssetDownloader::fetchData("voice af", url(), *session_, logger_, 4096); }), expected);
  }
  // Within its bounds the asset arrives.
  hub_->clearFaults();
  auto d = descriptor(modes[0]);
  // The limit is inclusive: 5000 bytes pass a maximum of 5000.
  d.maximumBytes = 5000;
  AssetDownloader::fetch(d, *session_, logger_);
  EXPECT_EQ(fs::file_size(d.destinationURL), 5000u);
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
    // The server lives just long enough to be given a free port. Once it is gone nothing should
    // listen there, so the connection fails and the error is a NetworkError, not an
    // AssetDownloader::Error.
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    closedPort = server.port();
  }
  EXPECT_THROW(
      AssetDownloader::fetchData("x", "http://127.0.0.1:" + std::to_string(closedPort) + "/x", *session_, logger_),
      NetworkError);
}

// An asset at an https address that redirects to plain http is not fetched in
// either mode, nor as bytes, and nothing is put in place.
TEST_F(AssetDownloaderTest, AnHttpsAssetIsNeverFollowedToPlainHttp) {
  using support::testing::loopback_web_server;
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const support::testing::web_request&) {
    return loopback_web_server::redirect(307, url());
  });
  // The session has to accept the local server's certificate. Otherwise the transfer would fail at
  // the https step and never reach the redirect.
  ScopedEnvironment trust("CURL_CA_BUNDLE", secure.ca_bundle().string());
  const std::string start = secure.base_url() + "/voices/af.bin";
  bool called = false;
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data([&](const Bytes&, const fs::path&) { called = true; }),
      AssetDownloader::TransferMode::file([&](const fs::path&, const fs::path&) { called = true; }),
  };
  // Checks the kind and the full text, which names both the address asked for and the one refused.
  const auto expectRefused = [&](auto&& fetch) {
    try {
      fetch();
      ADD_FAILURE() << "fetched over plain http";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkError::Kind::redirectedToPlainHttp);
      EXPECT_EQ(e.description(), "The https address " + start + " was redirected to the plain http address " + url() +
                                     ", which is not followed.");
    }
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode.kind));
    AssetDownloader::Descriptor d = descriptor(mode);
    d.remoteURL = start;
    expectRefused([&] { AssetDownloader::fetch(d, *session_, logger_); });
    EXPECT_FALSE(called);
    EXPECT_FALSE(fs::exists(d.destinationURL));
  }
  expectRefused([&] { AssetDownloader::fetchData("voice af", start, *session_, logger_); });
  // The plain hub saw no request at all, so the redirect is refused before the second address is
  // contacted.
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(temporaryFolderEmpty());
}
