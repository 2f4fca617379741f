/*
 * Checks the download of whole repositories, of single folders and of single bodies from a
 * loopback hub that can be told to misbehave. A test writes files into the hub's folder, may set
 * faults on listing or file paths, runs a download and then compares the cache, the hub's request
 * list, the log and the error text. The rule that comes back throughout is that a failed
 * repository download adds nothing to the cache. Time, size and speed limits are swapped in for a
 * scope with ScopedDownloadConfig, and faults last until cleared or until their count is used up.
 */
#include "vocalith/foundation/DownloadUtils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "download/HubFixture.hpp"
#include "support/LoopbackProxy.hpp"
#include "support/ScopedDownloadConfig.hpp"
#include "support/ScopedUmask.hpp"
#include "support/testing/loopback_web_server.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ModelNames.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using HFError = DownloadUtils::HuggingFaceDownloadError;
using Phase = DownloadUtils::DownloadPhase;

namespace {

// Collects progress reports. The handler keeps a pointer to this object, so the log has to outlive
// the download it is passed to.
struct ProgressLog {
  std::mutex mutex;
  std::vector<DownloadUtils::DownloadProgress> reports;
  DownloadUtils::ProgressHandler handler() {
    return [this](const DownloadUtils::DownloadProgress& p) {
      // Guards the list in case reports come from another thread. The tests read it without the
      // lock, after the download has returned.
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
};

// Runs f and hands back the hub error it throws, so a test can look at several of its properties.
// Another exception is recorded as a failure and thrown on. If nothing is thrown, the failure is
// recorded and a placeholder error returned so the function has a value.
template <typename F>
HFError expectHubError(F&& f) {
  try {
    f();
  } catch (const HFError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no error";
  return HFError::invalidResponse();
}

class DownloadUtilsTest : public HubFixture {
 protected:
  // A bundle folder with the three files of a compiled model.
  void writeBundle(const fs::path& bundle, const std::string& tag) {
    // The tag goes into all three files, so reading one back tells which bundle, or which of two
    // copies, it came from. The weights are 300 bytes plus the tag.
    writeFile(bundle / "model.mil", "program " + tag);
    writeFile(bundle / "weights" / "weight.bin", std::string(300, 'w') + tag);
    writeFile(bundle / "coremldata.bin", "data " + tag);
  }

  // Gives the paths in the order of arrival. Tests that care about percent-encoding read the
  // request's target instead.
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : hub_->requests()) out.push_back(r.path);
    return out;
  }

  std::vector<std::string> downloadUtilsLog() const { return log_->messages("DownloadUtils"); }
};

}  // namespace

// --- listing rules ------------------------------------------------------------

TEST_F(DownloadUtilsTest, RepositoryWithoutSubPathListsOnlyRequiredFoldersAndKeepsTextFiles) {
  const Repo repo = Repo::parakeet;  // four required bundles
  const fs::path r = hubRepo(repo);
  // CtcHead is a complete bundle that the repository does not require, so it has to be left out
  // although it looks just like the others.
  for (const char* b : {"Preprocessor", "Encoder", "Decoder", "JointDecision", "CtcHead"}) {
    writeBundle(r / (std::string(b) + ".mlmodelc"), b);
  }
  writeFile(r / "parakeet_vocab.json", "{}");
  writeFile(r / "config.json", "{}");
  writeFile(r / "notes.txt", "notes");
  writeFile(r / "README.md", "readme");
  writeFile(r / "extras" / "big.bin", "never");

  DownloadUtils::downloadRepo(repo, models());

  const fs::path c = cache(repo);
  for (const char* b : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
    const fs::path bundle = c / (std::string(b) + ".mlmodelc");
    EXPECT_EQ(readFile(bundle / "weights" / "weight.bin"), std::string(300, 'w') + b);
    EXPECT_TRUE(fs::exists(bundle / "coremldata.bin"));
  }
  EXPECT_TRUE(fs::exists(c / "parakeet_vocab.json"));
  EXPECT_TRUE(fs::exists(c / "config.json"));
  EXPECT_TRUE(fs::exists(c / "notes.txt"));
  EXPECT_FALSE(fs::exists(c / "README.md"));
  EXPECT_FALSE(fs::exists(c / "CtcHead.mlmodelc"));
  EXPECT_FALSE(fs::exists(c / "extras"));

  const auto paths = requestedPaths();
  EXPECT_EQ(paths.front(), listingPath(repo));
  // A zero count means the folder was never listed, not merely that its files were dropped
  // afterwards.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), listingPath(repo, "extras")), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), listingPath(repo, "CtcHead.mlmodelc")), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), listingPath(repo, "Encoder.mlmodelc/weights")), 1);
  // Pre-order: a folder's files come where the folder stood in its parent.
  DownloadUtils::RemoteFileList files;
  // Calls the listing step directly with one folder pattern. The .json and .txt files at the top
  // are kept without matching it, while README.md is not.
  DownloadUtils::listRepoFiles("", repo, std::nullopt, {"Decoder.mlmodelc/"}, files);
  std::vector<std::string> listed;
  for (const auto& f : files) listed.push_back(f.path);
  // Nested weights follow their bundle's own files, and entries keep the hub's order, in which
  // capital letters sort before small ones.
  EXPECT_THAT(listed,
              ElementsAre("Decoder.mlmodelc/coremldata.bin", "Decoder.mlmodelc/model.mil",
                          "Decoder.mlmodelc/weights/weight.bin", "config.json", "notes.txt", "parakeet_vocab.json"));
}

TEST_F(DownloadUtilsTest, SubPathFilesLandWithoutTheirFolderButAreRequestedByFullPath) {
  const Repo repo = Repo::parakeetEou160;
  const fs::path r = hubRepo(repo);
  for (const char* b : {"streaming_encoder", "decoder", "joint_decision"}) {
    writeBundle(r / "160ms" / (std::string(b) + ".mlmodelc"), b);
  }
  writeFile(r / "160ms" / "vocab.json", "{}");
  writeFile(r / "160ms" / "tokenizer.model", "tok");
  writeFile(r / "160ms" / "weights.bin", "weights");
  // A .txt file is dropped here although the test before keeps notes.txt: the choice of loose
  // files differs for a repository with a sub-path.
  writeFile(r / "160ms" / "readme.txt", "dropped");
  // The same file name in a sibling folder shows that the copy in the cache comes from 160ms.
  writeFile(r / "320ms" / "vocab.json", "other variant");
  writeFile(r / "top.json", "outside the sub-folder");

  DownloadUtils::downloadRepo(repo, models());

  const fs::path c = cache(repo);
  // The cache folder already ends in the variant's name. Files that kept their remote prefix would
  // land in 160ms/160ms, which the last check of this group rules out.
  EXPECT_EQ(c, models() / "parakeet-eou-streaming" / "160ms");
  EXPECT_EQ(readFile(c / "streaming_encoder.mlmodelc" / "model.mil"), "program streaming_encoder");
  EXPECT_TRUE(fs::exists(c / "tokenizer.model"));
  EXPECT_TRUE(fs::exists(c / "weights.bin"));
  EXPECT_TRUE(fs::exists(c / "vocab.json"));
  EXPECT_FALSE(fs::exists(c / "readme.txt"));
  EXPECT_FALSE(fs::exists(c / "top.json"));
  EXPECT_FALSE(fs::exists(c / "160ms"));

  const auto paths = requestedPaths();
  EXPECT_EQ(paths.front(), listingPath(repo, "160ms"));
  // The prefix is dropped on disk only; the address asked for still holds it.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), filePath(repo, "160ms/streaming_encoder.mlmodelc/model.mil")), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), listingPath(repo, "320ms")), 0);
}

TEST_F(DownloadUtilsTest, RequiredPlainFileWithoutExtensionIsDownloaded) {
  const Repo repo = Repo::pocketTts;
  const fs::path r = hubRepo(repo);
  // Bundles are written for the required names that end in .mlmodelc. The plain file constants_bin
  // is written by hand below.
  for (const auto& name : ModelNames::requiredModels(repo)) {
    if (name.ends_with(".mlmodelc")) writeBundle(r / name, name);
  }
  writeFile(r / "constants_bin", "constants");
  // Differs from constants_bin in name alone, so being required is what decides for a file without
  // an extension.
  writeFile(r / "other_bin", "not required");

  DownloadUtils::downloadRepo(repo, models());

  EXPECT_EQ(readFile(cache(repo) / "constants_bin"), "constants");
  EXPECT_FALSE(fs::exists(cache(repo) / "other_bin"));
}

TEST_F(DownloadUtilsTest, FolderNamesWithSpacesArePercentEncodedInListingsAndFiles) {
  const Repo repo = Repo::lseend;
  const fs::path r = hubRepo(repo);
  writeBundle(r / "DIHARD II" / "ls_eend_dih2_step.mlmodelc", "dih2");
  writeFile(r / "DIHARD II" / "ls_eend_dih2_step.json", "{}");
  writeBundle(r / "AMI" / "ls_eend_ami_step.mlmodelc", "ami");

  // The variant has no extension and selects both the .mlmodelc folder and the .json file of that
  // stem, and nothing from the AMI folder.
  DownloadUtils::downloadRepo(repo, models(), "DIHARD II/ls_eend_dih2_step");

  EXPECT_EQ(readFile(cache(repo) / "DIHARD II" / "ls_eend_dih2_step.mlmodelc" / "model.mil"), "program dih2");
  EXPECT_TRUE(fs::exists(cache(repo) / "DIHARD II" / "ls_eend_dih2_step.json"));
  EXPECT_FALSE(fs::exists(cache(repo) / "AMI"));
  std::vector<std::string> targets;
  // Targets are the addresses as sent, so the %20 can be checked; the decoded paths would hide it.
  for (const auto& request : hub_->requests()) targets.push_back(request.target);
  const std::string listing = "/api/models/" + std::string(repo.remoteRepository()) + "/tree/main/DIHARD%20II";
  EXPECT_EQ(std::count(targets.begin(), targets.end(), listing), 1);
  const std::string file =
      "/" + std::string(repo.remoteRepository()) + "/resolve/main/DIHARD%20II/ls_eend_dih2_step.json";
  EXPECT_EQ(std::count(targets.begin(), targets.end(), file), 1);
}

TEST_F(DownloadUtilsTest, PercentEncodingKeepsPathCharactersAndSlashes) {
  // A percent sign is itself encoded, so a path that is already encoded must not be passed in: %20
  // would become %2520. The letter ü takes two escapes, one for each of its UTF-8 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.mlmodelc/weights/weight.bin", "a/b.mlmodelc/weights/weight.bin"},
      {"DIHARD II/x", "DIHARD%20II/x"},
      {"q?#%[]", "q%3F%23%25%5B%5D"},
      {"ümlaut", "%C3%BCmlaut"},
      {"a+b=c@d:e~f", "a+b=c@d:e~f"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DownloadUtils::percentEncodePath(in), out) << in;
}

// --- cached files, sizes and progress ----------------------------------------------

TEST_F(DownloadUtilsTest, ProgressFollowsBytesAndSkipsCachedAndEmptyFiles) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  const fs::path r = hubRepo(repo) / bundle;
  writeFile(r / "a.bin", std::string(100, 'a'));
  writeFile(r / "b.bin", std::string(300, 'b'));
  writeFile(r / "empty.bin", "");
  writeFile(r / "c.bin", std::string(600, 'c'));
  // The cached text is far shorter than the 300 bytes listed and is kept all the same: being there
  // is enough for a file to count as done.
  writeFile(cache(repo) / bundle / "b.bin", "cached copy, never compared");
  // 600 bytes in pieces of 200 with pauses between them, so progress is reported while the file is
  // still under way.
  hub_->addFault(filePath(repo, bundle + "/c.bin"), HubFault::slowBody(200, 20ms));

  ProgressLog progress;
  DownloadUtils::downloadRepo(repo, models(), std::nullopt, progress.handler());

  EXPECT_EQ(readFile(cache(repo) / bundle / "b.bin"), "cached copy, never compared");
  EXPECT_TRUE(fs::exists(cache(repo) / bundle / "empty.bin"));
  EXPECT_EQ(fs::file_size(cache(repo) / bundle / "empty.bin"), 0u);
  // An empty file is made locally, since its listed size of 0 already says all there is to know
  // about it.
  EXPECT_EQ(hub_->requestCount(filePath(repo, bundle + "/empty.bin")), 0u);
  EXPECT_EQ(hub_->requestCount(filePath(repo, bundle + "/b.bin")), 0u);

  // Files in listing order: a (100), b (300, cached), c (600), empty (0); total 1000.
  const auto& reports = progress.reports;
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), (DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
  // Every report after the listing is within the download half and never goes back.
  for (size_t k = 1; k < reports.size(); ++k) {
    EXPECT_EQ(reports[k].phase.kind, Phase::Kind::downloading);
    EXPECT_LE(reports[k].fractionCompleted, 0.5);
    EXPECT_GE(reports[k].fractionCompleted, reports[k - 1].fractionCompleted);
  }
  // Picks the reports made when the given number of files was done. Listing reports are left out,
  // as they carry no such count.
  const auto withCompleted = [&](std::int64_t done) {
    std::vector<DownloadUtils::DownloadProgress> out;
    for (const auto& p : reports) {
      if (p.phase.kind == Phase::Kind::downloading && p.phase.completedFiles == done) out.push_back(p);
    }
    return out;
  };
  // After file a: 100 / 2000; b is cached and reports nothing; after c:
  // (100 + 300 + 600) / 2000; the empty file reports nothing.
  EXPECT_THAT(withCompleted(1), ElementsAre(DownloadUtils::DownloadProgress{0.05, Phase::downloading(1, 4)}));
  // The count goes by place in the listing: c is the third file, so this says 3 of 4 although only
  // two were fetched. The bytes of the cached b count as well.
  EXPECT_THAT(withCompleted(3), ElementsAre(DownloadUtils::DownloadProgress{0.5, Phase::downloading(3, 4)}));
  EXPECT_TRUE(withCompleted(4).empty());
  // While c arrives slowly, byte reports say "2 of 4 done" and lie between 400 and 1000 bytes.
  const auto inFlight = withCompleted(2);
  // Below 1000 bytes the fraction lies between 400 / 2000 = 0.2 and 0.5. The lower end is strict
  // because a report comes only after some bytes of c have arrived.
  EXPECT_GE(inFlight.size(), 2u);
  for (const auto& p : inFlight) {
    EXPECT_EQ(p.phase.totalFiles, 4);
    EXPECT_GT(p.fractionCompleted, 0.2);
    EXPECT_LE(p.fractionCompleted, 0.5);
  }
  for (const auto& p : withCompleted(0)) {
    if (p.phase.kind == Phase::Kind::downloading) {
      EXPECT_LE(p.fractionCompleted, 0.05);
    }
  }
}

TEST_F(DownloadUtilsTest, WithoutSizesProgressCountsFilesAndNoBytes) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "x.bin", "x");
  writeFile(hubRepo(repo) / bundle / "y.bin", "y");
  // Both listings are written by hand to leave out the sizes, which the hub's own listing would
  // give.
  hub_->addFault(listingPath(repo), HubFault::withBody("[{\"type\":\"directory\",\"path\":\"" + bundle + "\"}]"));
  hub_->addFault(listingPath(repo, bundle),
                 HubFault::withBody("[{\"type\":\"file\",\"path\":\"" + bundle + "/x.bin\"}," +
                                    "{\"type\":\"file\",\"path\":\"" + bundle + "/y.bin\"}]"));

  ProgressLog progress;
  DownloadUtils::downloadRepo(repo, models(), std::nullopt, progress.handler());

  EXPECT_EQ(readFile(cache(repo) / bundle / "x.bin"), "x");
  // With no sizes the download half is shared out by files: one of two gives 0.5 * 1/2 = 0.25. No
  // report comes between files.
  EXPECT_THAT(progress.reports, ElementsAre(DownloadUtils::DownloadProgress{0.0, Phase::listing()},
                                            DownloadUtils::DownloadProgress{0.25, Phase::downloading(1, 2)},
                                            DownloadUtils::DownloadProgress{0.5, Phase::downloading(2, 2)}));
}

// A listed size that is no byte count is the hub's fault, not a file without
// a size: the download fails naming the file, and nothing reaches the cache
// (the hub's body for it is empty, which no size check would then catch).
TEST_F(DownloadUtilsTest, ListedSizesThatAreNoByteCountFailTheDownload) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "a.bin", "a");
  writeFile(hubRepo(repo) / bundle / "weights.bin", "");
  // The size is pasted into the JSON as it stands, so a row can hold a number, a string, null or
  // an array.
  const auto listing = [&](const std::string& size) {
    return HubFault::withBody("[{\"type\":\"file\",\"path\":\"" + bundle + "/a.bin\",\"size\":1}," +
                              "{\"type\":\"file\",\"path\":\"" + bundle + "/weights.bin\",\"size\":" + size + "}]");
  };
  struct Case {
    std::string size;     // as the listing writes it
    std::string printed;  // as the error gives it
  };
  // The second row is 2^64 - 1, more than a signed 64-bit count can hold. A number in quotes is
  // refused too, even if its digits would do. The last row shows the cut in the error: 40
  // characters, here the opening quote and 39 nines, then an ellipsis.
  const Case cases[] = {
      {"-5", "-5"},        {"18446744073709551615", "18446744073709551615"},
      {"1e300", "1e+300"}, {"\"12\"", "\"12\""},
      {"2.5", "2.5"},      {"null", "null"},
      {"[1]", "[1]"},      {"\"" + std::string(60, '9') + "\"", "\"" + std::string(39, '9') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    hub_->clearFaults();
    hub_->addFault(listingPath(repo, bundle), listing(c.size));
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.kind(), HFError::Kind::downloadFailed);
    EXPECT_EQ(e.description(), "Failed to download " + bundle + "/weights.bin: the listing gives " + c.printed +
                                   " as its size, which is no byte count");
    // a.bin has a valid size and still stays out, since one bad entry fails the whole download.
    EXPECT_TRUE(fs::is_empty(models()));
  }
  // The folder copy checks the same.
  hub_->clearFaults();
  // downloadSubdirectory has its own entry point but must refuse the same sizes.
  hub_->addFault(listingPath(repo, bundle), listing("-1"));
  EXPECT_EQ(expectHubError([&] { DownloadUtils::downloadSubdirectory(repo, bundle, root_ / "copy"); }).kind(),
            HFError::Kind::downloadFailed);
  EXPECT_FALSE(fs::exists(root_ / "copy" / bundle / "weights.bin"));

  // A whole number written with a fraction is still a byte count.
  hub_->clearFaults();
  // 0.0 has no fractional part and is taken as zero bytes, unlike 2.5 above.
  hub_->addFault(listingPath(repo, bundle), listing("0.0"));
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(fs::file_size(cache(repo) / bundle / "weights.bin"), 0u);
}

TEST_F(DownloadUtilsTest, FullyCachedRepositoryOnlyLists) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeBundle(hubRepo(repo) / bundle, "vad");
  DownloadUtils::downloadRepo(repo, models());
  // The first download fills the cache. Requests and log are cleared after it, so the checks see
  // the second call alone.
  hub_->clearRequests();
  log_->reset();

  ProgressLog progress;
  DownloadUtils::downloadRepo(repo, models(), std::nullopt, progress.handler());

  for (const auto& path : requestedPaths()) EXPECT_THAT(path, HasSubstr("/tree/main")) << path;
  // With nothing to fetch, the listing report is the only one, so a handler cannot wait for 0.5 to
  // learn that the download half is done.
  EXPECT_THAT(progress.reports, ElementsAre(DownloadUtils::DownloadProgress{0.0, Phase::listing()}));
  // "Found 3 files" counts what is listed, not what is missing from the cache.
  EXPECT_THAT(downloadUtilsLog(), ElementsAre("Downloading silero-vad from HuggingFace...", "Found 3 files to download",
                                              "Downloaded all required models for silero-vad"));
}

TEST_F(DownloadUtilsTest, LogsEveryTenthFileAndTheLast) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  for (int k = 1; k <= 25; ++k) {
    char name[16];
    // Two digits make the order by name the same as the order by number, so f10.bin is the tenth
    // file.
    std::snprintf(name, sizeof name, "f%02d.bin", k);
    writeFile(hubRepo(repo) / bundle / name, name);
  }
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_THAT(
      downloadUtilsLog(),
      ElementsAre("Downloading silero-vad from HuggingFace...", "Found 25 files to download", "Downloaded 10/25 files",
                  "Downloaded 20/25 files", "Downloaded 25/25 files", "Downloaded all required models for silero-vad"));

  // With the tenth file already cached there is no line for it.
  fs::remove_all(cache(repo));
  // Lines go by a file's place in the listing and are written when it is fetched. With f10 cached
  // the line for 10 is missing, and the one for 20 still comes at the twentieth file.
  writeFile(cache(repo) / bundle / "f10.bin", "cached");
  log_->reset();
  DownloadUtils::downloadRepo(repo, models());
  const auto lines = downloadUtilsLog();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloaded 10/25 files"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Downloaded 20/25 files"), 1);
}

// --- errors ----------------------------------------------------------------------------

TEST_F(DownloadUtilsTest, ListingFailuresAndTheirErrors) {
  const Repo repo = Repo::vad;
  const std::string whitespaceHtml = std::string(" \n\t\r\n") + HubFault::htmlPage().body;
  const std::string tree = "Failed to download Vocalithlabs/silero-vad-coreml/tree/main: ";
  // The length is given because the data holds zero bytes: built from the pointer alone, the
  // string would end at the first of them.
  const std::string gzipped("\x1F\x8B\x08\x00\x00\x00\x00\x00\x02\xFF\x8B\x8E\x05\x00\x29\xBB\x4C\x0D\x02\x00\x00\x00",
                            22);  // "[]"
  // The whole answer is written out by hand, headers included, so that it can name an encoding the
  // request did not ask for.
  const std::string brotli =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: br\r\n"
      "Content-Length: 3\r\nConnection: close\r\n\r\n\x0B\x01\x80";
  struct Case {
    const char* name;
    HubFault fault;
    HFError::Kind kind;
    std::string description;
  };
  // The status is looked at before the body: an HTML page with 503 is a rate limit and with 500 an
  // HTTP error, and only with 200 is it reported as HTML. The gap in "for  (rate limit" is the
  // empty path of the repository's top listing. JSON that parses but has the wrong shape is an
  // invalid response, while text that does not parse is a failed download with the reason.
  const Case cases[] = {
      {"503 with an HTML page", HubFault::htmlPage(503), HFError::Kind::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"429", HubFault::withStatus(429), HFError::Kind::rateLimited,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"HTML after white space", HubFault::htmlPage(200, " \n\t\r\n"), HFError::Kind::htmlErrorResponse,
       "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): " +
           HubFault::htmlPage().body.substr(0, 100)},
      {"JSON object", HubFault::withBody("{\"error\":\"x\"}"), HFError::Kind::invalidResponse,
       "Received an invalid response from Hugging Face."},
      {"array of a string", HubFault::withBody("[\"x\"]"), HFError::Kind::invalidResponse,
       "Received an invalid response from Hugging Face."},
      {"path out of the repository", HubFault::withBody("[{\"type\":\"file\",\"path\":\"../../escape\",\"size\":1}]"),
       HFError::Kind::invalidResponse, "Received an invalid response from Hugging Face."},
      {"401", HubFault::withStatus(401), HFError::Kind::downloadFailed,
       "Failed to download Vocalithlabs/silero-vad-coreml/tree/main: HTTP error 401"},
      {"404 with JSON", HubFault::withStatus(404, "{\"error\":\"Repository not found\"}", "application/json"),
       HFError::Kind::downloadFailed, "Failed to download Vocalithlabs/silero-vad-coreml/tree/main: HTTP error 404"},
      {"500 with HTML", HubFault::htmlPage(500), HFError::Kind::downloadFailed,
       "Failed to download Vocalithlabs/silero-vad-coreml/tree/main: HTTP error 500"},
      {"not JSON", HubFault::withBody("not json"), HFError::Kind::downloadFailed,
       tree + "the listing cannot be read as JSON: syntax error at byte 2"},
      {"cut short", HubFault::withBody("[{\"type\":"), HFError::Kind::downloadFailed,
       tree + "the listing cannot be read as JSON: it ends before the JSON does"},
      {"number out of range", HubFault::withBody("[{\"size\":1e400}]"), HFError::Kind::downloadFailed,
       tree + "the listing cannot be read as JSON: a number in it is out of range"},
      {"gzip data", HubFault::withBody(gzipped), HFError::Kind::downloadFailed,
       tree + "the listing cannot be read as JSON: it is gzip-compressed data"},
      {"compressed without being asked", HubFault::rawStream(brotli), HFError::Kind::downloadFailed,
       tree + "the listing cannot be read as JSON: it is compressed (Content-Encoding: br), which was not asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault(listingPath(repo), c.fault);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.description(), c.description);
    // Only the rate-limit errors are checked for the status that caused them, 503 or 429.
    if (c.kind == HFError::Kind::rateLimited) {
      EXPECT_EQ(e.statusCode(), c.fault.status);
    }
    EXPECT_TRUE(fs::is_empty(models()));
  }
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  EXPECT_FALSE(fs::exists(models() / "escape"));
}

// A hub at an https address whose listing, or whose files, redirect to plain
// http: nothing is fetched over http and nothing enters the model cache.
TEST_F(DownloadUtilsTest, AnHttpsHubIsNeverFollowedToPlainHttp) {
  using support::testing::loopback_web_server;
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeBundle(hubRepo(repo) / bundle, "vad");
  const std::string listings = listingPath(repo);
  // Atomic because the test thread changes it while the server's handler reads it.
  std::atomic<bool> listingsRedirected = false;
  // Lists the repository itself; sends everything else on to the plain hub.
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const support::testing::web_request& r) {
    // The prefix match covers the top listing and those of the folders below it.
    if (r.target.rfind(listings, 0) == 0 && !listingsRedirected) {
      // What follows the prefix is the folder, still encoded and with a leading slash, which is
      // removed after decoding. The top listing leaves an empty string, which must not be erased
      // from.
      std::string folder = LoopbackHub::percentDecode(r.target.substr(listings.size()));
      if (!folder.empty()) folder.erase(0, 1);
      return loopback_web_server::answer(200, "application/json", LoopbackHub::listingJSON(hubRepo(repo), folder));
    }
    // The target is kept, so the plain hub could answer the redirected request. A client that
    // followed it would succeed, and the test would notice.
    return loopback_web_server::redirect(302, hub_->baseURL() + r.target);
  });
  // The old value is released first. Assigning directly would build the new one before the old one
  // is destroyed, and the old one would then put the earlier address back.
  registry_.reset();
  registry_ = std::make_unique<ScopedEnvironment>("REGISTRY_URL", secure.base_url());
  ScopedEnvironment trust("CURL_CA_BUNDLE", secure.ca_bundle().string());
  // With false the listings are answered over https and the redirect is first met on a file, so
  // both stages are covered.
  for (const bool listing : {true, false}) {
    SCOPED_TRACE(listing ? "the listing redirected" : "the model files redirected");
    listingsRedirected = listing;
    try {
      DownloadUtils::downloadRepo(repo, models());
      ADD_FAILURE() << "fetched over plain http";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), NetworkError::Kind::redirectedToPlainHttp) << e.what();
      // The text is matched in part because the rest of the address depends on which request was
      // redirected.
      EXPECT_THAT(e.description(), HasSubstr(" was redirected to the plain http address " + hub_->baseURL() + "/"));
    }
    EXPECT_TRUE(hub_->requests().empty());
    EXPECT_TRUE(fs::is_empty(models()));
  }
}

// The message ends in "in voices", where the same error for the top listing names no folder.
TEST_F(DownloadUtilsTest, SubdirectoryListingErrorsNameTheirFolder) {
  const Repo repo = Repo::pocketTts;
  writeFile(hubRepo(repo) / "voices" / "a.bin", "a");
  hub_->addFault(listingPath(repo, "voices"), HubFault::withStatus(503).times(1));
  const HFError e = expectHubError([&] { DownloadUtils::downloadSubdirectory(repo, "voices", models()); });
  EXPECT_EQ(e.description(), "Hugging Face rate limit encountered: Rate limited while listing files in voices");
}

TEST_F(DownloadUtilsTest, HtmlDetection) {
  const std::string longPage = "<html>" + std::string(200, 'x');
  std::string accented;  // 120 two-byte characters: the snippet counts characters, not bytes
  // Each of these characters takes two bytes, so a cut counted in bytes would give a different
  // snippet.
  for (int k = 0; k < 120; ++k) accented += "\xC3\xA9";
  struct Case {
    std::string body;
    std::optional<std::string> snippet;  // none: accepted
  };
  // Tags inside a JSON string are no sign of a page, but a doctype after some plain text is. In
  // the last row the leading no-break space is trimmed as white space, and the snippet is "<" plus
  // 99 characters of two bytes: 100 characters in 199 bytes.
  const Case cases[] = {
      {"[]", std::nullopt},
      {"  {\"a\": \"<html>\"}", std::nullopt},
      {"\xFF<html>", std::nullopt},  // not UTF-8: left to the JSON parser
      {"\n <p>busy</p> \n", "<p>busy</p>"},
      {"error page <!DOCTYPE HTML> follows", "error page <!DOCTYPE HTML> follows"},
      {longPage, longPage.substr(0, 100)},
      {"\xC2\xA0<" + accented, "<" + accented.substr(0, 99 * 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Bytes body(c.body.begin(), c.body.end());
    if (!c.snippet) {
      // Accepted means only that no HTML was seen. The text does not have to be valid JSON to get
      // through.
      EXPECT_NO_THROW(DownloadUtils::rejectHTMLResponse(body, "p"));
      continue;
    }
    const HFError e = expectHubError([&] { DownloadUtils::rejectHTMLResponse(body, "p"); });
    EXPECT_EQ(e.kind(), HFError::Kind::htmlErrorResponse);
    EXPECT_EQ(e.path(), "p");
    EXPECT_EQ(e.snippet(), *c.snippet);
  }
}

// A failed transfer, or a body that disagrees with the listing, ends the
// download with nothing of it in the cache and no temporary file left; the
// next call against a healthy hub completes.
TEST_F(DownloadUtilsTest, FailedOrDishonestTransfersLeaveNothingBehind) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "a.bin", "first");
  writeFile(hubRepo(repo) / bundle / "b.bin", std::string(5000, 'b'));
  const std::string b = bundle + "/b.bin";
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp);
  // Points temporary files at a folder of this test, so a leftover from a broken transfer can be
  // found.
  ScopedEnvironment tmpdir("TMPDIR", tmp.string());

  // The listing as the hub gives it, with b.bin's size replaced.
  const auto listingWithSize = [&](std::int64_t size) {
    std::string listing = LoopbackHub::listingJSON(hubRepo(repo), bundle);
    const std::string real = "\"size\":5000";
    // Only b.bin is listed with 5000 bytes, so only its size changes. If the text were not found,
    // replace would throw and the test would fail rather than run with an unchanged listing.
    listing.replace(listing.find(real), real.size(), "\"size\":" + std::to_string(size));
    return HubFault::withBody(listing);
  };
  struct Case {
    const char* name;
    std::string path;  // where the fault answers
    HubFault fault;
    std::string description;
  };
  // The body cut at 3000 bytes comes without a Content-Length, so the listing is the one thing
  // that shows it is short. In the two rows with a changed listing the hub sends the true 5000
  // bytes and the listed size is wrong. The endless body has to be stopped as it arrives, since
  // waiting for its end would never finish.
  const Case cases[] = {
      {"404", filePath(repo, b), HubFault::withStatus(404), "Failed to download " + b + ": HTTP error 404"},
      {"500", filePath(repo, b), HubFault::withStatus(500), "Failed to download " + b + ": HTTP error 500"},
      {"429", filePath(repo, b), HubFault::withStatus(429),
       "Hugging Face rate limit encountered: Rate limited while downloading " + b},
      {"cut short without a length", filePath(repo, b), HubFault::unannouncedAfter(3000),
       "Failed to download " + b + ": the hub sent 3000 bytes where its listing announced 5000"},
      {"shorter than listed", listingPath(repo, bundle), listingWithSize(6000),
       "Failed to download " + b + ": the hub sent 5000 bytes where its listing announced 6000"},
      {"longer than listed", listingPath(repo, bundle), listingWithSize(4000),
       "Failed to download " + b + ": the hub sent more than the 4000 bytes its listing announced"},
      {"endless", filePath(repo, b), HubFault::endlessBody(),
       "Failed to download " + b + ": the hub sent more than the 5000 bytes its listing announced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault(c.path, c.fault);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), c.description);
    EXPECT_TRUE(fs::is_empty(models())) << "a.bin arrived first but stays out";
    EXPECT_TRUE(fs::is_empty(tmp));
  }

  // The same folders are used again with no clean-up in between, so anything a failed round had
  // left could disturb this one.
  hub_->clearFaults();
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(readFile(cache(repo) / bundle / "a.bin"), "first");
  EXPECT_EQ(fs::file_size(cache(repo) / b), 5000u);
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A process that ends in an orderly way in the middle of a download (the
// app's Quit ends with quick_exit) leaves neither the files waiting beside
// the cache nor the one arriving in the temporary folder.
TEST(DownloadEndTest, AnOrderlyEndInTheMiddleLeavesNothing) {
  // This style starts the test program again for the death test rather than going on from a fork
  // of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test runs this test again in a new process, which takes this
  // one's folder from the environment.
  const char* inherited = std::getenv("VOCALITH_DOWNLOAD_END_TEST_DIR");
  // The process id keeps two runs on one machine apart. The new process must not build the name
  // itself, as its own id differs.
  const fs::path root =
      inherited ? fs::path(inherited) : fs::temp_directory_path() / ("vocalith-end-" + std::to_string(::getpid()));
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  const fs::path hubFiles = root / "hub" / std::string(repo.remoteRepository()) / bundle;
  const fs::path models = root / "data" / "Vocalith" / "Models";
  // Only the first process clears and fills the folder; the one started for the death test finds
  // the files there.
  if (!inherited) {
    fs::remove_all(root);
    fs::create_directories(hubFiles);
    std::ofstream(hubFiles / "a.bin") << "first";
    std::ofstream(hubFiles / "b.bin") << std::string(5000, 'b');
    fs::create_directories(root / "tmp");
  }
  // Set before the death test, so the new process inherits the folder's name.
  ScopedEnvironment share("VOCALITH_DOWNLOAD_END_TEST_DIR", root.string());
  ScopedEnvironment data("XDG_DATA_HOME", (root / "data").string());
  ScopedEnvironment tmpdir("TMPDIR", (root / "tmp").string());
  // Both processes get this far, so each runs a hub of its own over the same files.
  LoopbackHub hub(root / "hub");
  ScopedEnvironment registry("REGISTRY_URL", hub.baseURL());
  // b.bin arrives a byte every 50 ms: a.bin waits beside the cache meanwhile.
  hub.addFault("/" + std::string(repo.remoteRepository()) + "/resolve/main/" + bundle + "/b.bin",
               HubFault::slowBody(1, 50ms));
  // The files under `folder`, and its staging folders.
  const auto entries = [](const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code keeps a folder that does not exist yet from throwing; the loop then has
    // nothing to go through.
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      // Ordinary folders are left out, as they may stay behind. A folder with .partial- in its
      // name counts even when it is empty.
      if (!e.is_directory() || name.find(".partial-") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  const auto endWhileDownloading = [&](void (*end)()) {
    // Detached because the process is to end while the download still runs. Exceptions are
    // swallowed, since one leaving the thread would terminate the process with another result.
    std::thread([&] {
      try {
        DownloadUtils::downloadRepo(repo, models);
      } catch (...) {
      }
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Once b.bin's first bytes have arrived: its file is registered by then.
    const auto waiting = [&] {
      const auto names = entries(models);
      if (std::find(names.begin(), names.end(), "a.bin") == names.end()) return false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root / "tmp", ec)) {
        // On an error file_size returns the largest value, which is above 0, so the error code has
        // to be checked after the call. The file may vanish between the listing and this line.
        if (fs::file_size(e.path(), ec) > 0 && !ec) return true;
      }
      return false;
    };
    while (!waiting()) {
      // Exit code 9 differs from the 4 that is expected, so a download that never gets going fails
      // the test instead of hanging it.
      if (std::chrono::steady_clock::now() > deadline) std::_Exit(9);
      std::this_thread::sleep_for(10ms);
    }
    end();
  };
  // quick_exit does not run destructors of local or static objects, only handlers registered for
  // it, so the clean-up cannot rest on destructors.
  EXPECT_EXIT(endWhileDownloading([] { std::quick_exit(4); }), ::testing::ExitedWithCode(4), "");
  // Both folders are read before the root is removed and checked afterwards, so the test leaves
  // nothing behind even when a check fails.
  const auto left = entries(models);
  const auto arriving = entries(root / "tmp");
  fs::remove_all(root);
  EXPECT_THAT(left, ::testing::IsEmpty());
  EXPECT_THAT(arriving, ::testing::IsEmpty());
}

TEST_F(DownloadUtilsTest, TransferCutInTheMiddleLeavesNothingAndTheNextCallCompletes) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "a.bin", "first");
  writeFile(hubRepo(repo) / bundle / "b.bin", std::string(50000, 'b'));
  // The connection breaks after 20000 of the 50000 bytes, and once only, so the second call finds
  // a healthy hub.
  hub_->addFault(filePath(repo, bundle + "/b.bin"), HubFault::truncatedAfter(20000).times(1));

  try {
    DownloadUtils::downloadRepo(repo, models());
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    // A broken connection comes through as a NetworkError and is not turned into a hub error, so
    // callers have to expect both types.
    EXPECT_EQ(e.kind(), NetworkError::Kind::networkConnectionLost);
  }
  EXPECT_TRUE(fs::is_empty(models()));

  hub_->clearRequests();
  // a.bin had arrived before the break but was not kept, so this call has to fetch both files.
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(fs::file_size(cache(repo) / bundle / "b.bin"), 50000u);
  EXPECT_EQ(readFile(cache(repo) / bundle / "a.bin"), "first");
}

// Files already in a repository folder stay; only the missing ones are
// fetched, and they join the folders that are there.
TEST_F(DownloadUtilsTest, MissingFilesJoinTheFoldersThatAreThere) {
  const Repo repo = Repo::parakeet;
  for (const char* b : {"Preprocessor", "Encoder", "Decoder", "JointDecision"})
    writeBundle(hubRepo(repo) / (std::string(b) + ".mlmodelc"), b);
  writeFile(hubRepo(repo) / "parakeet_vocab.json", "{}");
  // The cached bundle carries the tag "kept" and the hub's carries "Encoder", so the text of a
  // file tells which copy it is.
  writeBundle(cache(repo) / "Encoder.mlmodelc", "kept");
  // One file is taken out, which makes the bundle partly cached: two files must stay and one must
  // be fetched.
  fs::remove(cache(repo) / "Encoder.mlmodelc" / "coremldata.bin");
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(readFile(cache(repo) / "Encoder.mlmodelc" / "model.mil"), "program kept");
  EXPECT_EQ(readFile(cache(repo) / "Encoder.mlmodelc" / "coremldata.bin"), "data Encoder");
  EXPECT_EQ(readFile(cache(repo) / "Decoder.mlmodelc" / "weights" / "weight.bin"), std::string(300, 'w') + "Decoder");
  // The repository's folder has to be the one entry, so no staging folder is left beside it.
  for (const auto& entry : fs::directory_iterator(models())) {
    EXPECT_EQ(entry.path().filename(), "parakeet-tdt-0.6b-v3");
  }
}

// Listings are bounded: in body size, folder depth and number of entries.
TEST_F(DownloadUtilsTest, ListingsThatNeverEndAreRefused) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  std::string deep = bundle;
  // Forty nested folders, well past the limit of 32.
  for (int level = 0; level < 40; ++level) deep += "/d";
  writeFile(hubRepo(repo) / deep / "x.bin", "x");
  std::string wide = "[";
  // The loop includes 100000 and so makes 100001 entries, one more than allowed.
  for (int k = 0; k <= 100000; ++k) {
    wide += (k ? ",{" : "{") + std::string("\"type\":\"file\",\"size\":1,\"path\":\"f") + std::to_string(k) + "\"}";
  }
  wide += "]";

  struct Case {
    const char* name;
    std::string path;
    HubFault fault;
    std::string description;
  };
  const std::string tree = std::string(repo.remoteRepository()) + "/tree/main";
  // The deep case has no path and sets no fault; the real folders on the hub cause it. The bundle
  // is level 1, so the first folder refused is the bundle with 32 times "/d", two characters each.
  // The endless listing is cut at 16777216 bytes, which is 16 MiB.
  const Case cases[] = {
      {"deep", "", HubFault::withStatus(200),
       "Failed to download " + tree + "/" + deep.substr(0, bundle.size() + 2 * 32) +
           ": the listing nests folders more than 32 levels deep"},
      {"endless", listingPath(repo), HubFault::endlessBody(),
       "Failed to download " + tree + ": the listing is larger than 16777216 bytes"},
      {"wide", listingPath(repo), HubFault::withBody(wide),
       "Failed to download " + tree + ": the listing names more than 100000 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    if (!c.path.empty()) hub_->addFault(c.path, c.fault);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), c.description);
    EXPECT_TRUE(fs::is_empty(models()));
  }
}

// A listing of more files than a repository may have is refused before any
// file is fetched (thousands of files would take hours one at a time).
TEST_F(DownloadUtilsTest, ListingsOfTooManyFilesAreRefused) {
  const Repo repo = Repo::vad;
  // The names end in .json so that the files pass the filter at the top of a repository and count
  // towards the limit.
  const auto listingOf = [](int files) {
    std::string listing = "[";
    for (int k = 0; k < files; ++k) {
      listing +=
          (k ? ",{" : "{") + std::string("\"type\":\"file\",\"size\":1,\"path\":\"f") + std::to_string(k) + ".json\"}";
    }
    return listing + "]";
  };
  const auto defaults = DownloadUtils::DownloadConfig::defaultConfig;

  // Exactly the maximum is accepted. The listing step is called on its own here because a full
  // download would go on to fetch all those files.
  hub_->addFault(listingPath(repo), HubFault::withBody(listingOf(static_cast<int>(defaults.maximumFiles))).times(1));
  DownloadUtils::RemoteFileList files;
  DownloadUtils::listRepoFiles("", repo, std::nullopt, {}, files);
  EXPECT_EQ(static_cast<std::int64_t>(files.size()), defaults.maximumFiles);

  hub_->addFault(listingPath(repo), HubFault::withBody(listingOf(static_cast<int>(defaults.maximumFiles) + 1)));
  hub_->clearRequests();
  const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
  EXPECT_EQ(e.description(),
            "Failed to download Vocalithlabs/silero-vad-coreml/tree/main: the listing names more than " +
                std::to_string(defaults.maximumFiles) + " files");
  // The top listing is the only request, so the refusal came before the first file.
  EXPECT_THAT(requestedPaths(), ElementsAre(listingPath(repo)));
  EXPECT_TRUE(fs::is_empty(models()));
}

// A file the listing gives no size for is taken up to a bound, not at any length.
TEST_F(DownloadUtilsTest, FilesWithoutListedSizeAreBounded) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "b.bin", std::string(5000, 'b'));
  std::string listing = LoopbackHub::listingJSON(hubRepo(repo), bundle);
  const std::string size = ",\"size\":5000";
  // With the size gone, the number of bytes that arrive has nothing to be compared with but the
  // general limit.
  listing.erase(listing.find(size), size.size());
  hub_->addFault(listingPath(repo, bundle), HubFault::withBody(listing));

  auto config = DownloadUtils::DownloadConfig::defaultConfig;
  // One byte less than the file has. Set to 5000 further down, the same file passes, so the limit
  // is inclusive.
  config.maximumUnlistedFileSize = 4999;
  {
    ScopedDownloadConfig bounds(config);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), "Failed to download " + bundle +
                                   "/b.bin: the listing gives no size, and the hub sent more than 4999 bytes, the most "
                                   "taken for a file without one");
    EXPECT_TRUE(fs::is_empty(models()));
  }
  config.maximumUnlistedFileSize = 5000;
  ScopedDownloadConfig bounds(config);
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(fs::file_size(cache(repo) / bundle / "b.bin"), 5000u);
}

// Listings and files are bounded in time as a whole, not only by the time
// without data, and the error says which bound ended them.
TEST_F(DownloadUtilsTest, ListingsAndFilesAreBoundedInTime) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "b.bin", std::string(5000, 'b'));
  const std::string tree = "Failed to download " + std::string(repo.remoteRepository()) + "/tree/main: ";
  const std::string file = "Failed to download " + bundle + "/b.bin: ";
  // Announces 100 bytes and sends none of them, so the client is left waiting for a body.
  const std::string stalledHead = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

  auto bounded = DownloadUtils::DownloadConfig::defaultConfig;  // a second for a listing or a file
  bounded.listingTimeLimit = 1;
  bounded.fileTimeAllowance = 1;
  // A file's time is the allowance plus its size over this rate: 1 + 5000 / 5000 = 2 seconds, the
  // figure in the expected error.
  bounded.minimumFileRate = 5000;  // b.bin may take one more
  // Where the file is the one bounded, its listings get room for a loaded machine.
  auto fileBounded = bounded;
  fileBounded.listingTimeLimit = 30;
  auto quickStall = DownloadUtils::DownloadConfig::defaultConfig;
  // Only the time without data is shortened here, so this limit runs out before the one for the
  // whole transfer, and the text has to name it.
  quickStall.timeout = 1;
  struct Case {
    const char* name;
    DownloadUtils::DownloadConfig config;
    std::string path;
    HubFault fault;
    std::string description;
  };
  // One byte every 20 ms never looks stalled, yet 5000 of them would take about 100 seconds, so
  // only the limit on the whole transfer can end it. The interim answers do the same before any
  // real answer has come.
  const Case cases[] = {
      {"listing that stalls", bounded, listingPath(repo), HubFault::rawStream(stalledHead),
       tree + "the listing took longer than 1 second"},
      {"listing trickled byte by byte", bounded, listingPath(repo), HubFault::slowBody(1, 20ms),
       tree + "the listing took longer than 1 second"},
      {"listing after a flood of interim answers", bounded, listingPath(repo),
       HubFault::rawStream("", "HTTP/1.1 102 Processing\r\n\r\n", 20ms),
       tree + "the listing took longer than 1 second"},
      {"file sent a byte at a time", fileBounded, filePath(repo, bundle + "/b.bin"), HubFault::slowBody(1, 20ms),
       file + "the hub took longer than 2 seconds to send the file"},
      {"listing that stalls, stall bound first", quickStall, listingPath(repo), HubFault::rawStream(stalledHead),
       tree + "the hub sent no data for 1 second"},
      {"file that stalls, stall bound first", quickStall, filePath(repo, bundle + "/b.bin"),
       HubFault::rawStream(stalledHead), file + "the hub sent no data for 1 second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDownloadConfig bounds(c.config);
    hub_->clearFaults();
    hub_->addFault(c.path, c.fault);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), c.description);
    EXPECT_TRUE(fs::is_empty(models()));
  }
}

// The time bound covers all the listings of a repository together: slow
// folders cannot add up without end.
TEST_F(DownloadUtilsTest, ListingTimeBoundsTheWholeWalk) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "sub" / "b.bin", "b");
  auto config = DownloadUtils::DownloadConfig::defaultConfig;
  // Two seconds for three listings of about 0.7 seconds or more each: any one of them fits, all
  // together do not.
  config.listingTimeLimit = 2;
  ScopedDownloadConfig bounds(config);
  // Each of the three listings takes more than a third of the bound.
  for (const std::string& folder : {std::string(), bundle, bundle + "/sub"}) {
    const std::string listing = LoopbackHub::listingJSON(hubRepo(repo), folder);
    // An eighth of the listing plus one byte every 100 ms, so the time depends little on how long
    // the listing is.
    hub_->addFault(listingPath(repo, folder), HubFault::slowBody(listing.size() / 8 + 1, 100ms));
  }
  const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
  EXPECT_THAT(e.description(), HasSubstr("the listing took longer than 2 seconds"));
  // The second listing was asked for, so the time did not run out on the first one alone.
  EXPECT_EQ(hub_->requestCount(listingPath(repo, bundle)), 1u);
}

// However large its listing says a file is, a transfer that averages under
// the floor over a window is ended, naming the floor; a burst now and then
// does not hide a trickle, and a steady slow link passes.
TEST_F(DownloadUtilsTest, FilesMustKeepAFloorSpeedOverAWindow) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeFile(hubRepo(repo) / bundle / "b.bin", std::string(5000, 'b'));
  // b.bin listed at 10 GiB: a bound of 327,740 seconds by its size.
  std::string hugeListing = LoopbackHub::listingJSON(hubRepo(repo), bundle);
  const std::string size = "\"size\":5000";
  // The huge size stretches the limit that is worked out from it so far that only the floor speed
  // can end the transfer in time.
  hugeListing.replace(hugeListing.find(size), size.size(), "\"size\":10737418240");

  auto config = DownloadUtils::DownloadConfig::defaultConfig;
  config.minimumAverageRate = 1000;
  // Speed is averaged over one second and must come to at least 1000 bytes.
  config.rateWindow = 1;
  ScopedDownloadConfig bounds(config);
  struct Case {
    const char* name;
    std::optional<std::string> listing;
    HubFault fault;
    std::string description;  // empty: arrives
  };
  const std::string floor =
      "Failed to download " + bundle + "/b.bin: the hub sent less than 1000 bytes a second over 1 second";
  // The bursts bring 1200 bytes every 1500 ms, which is 800 a second, although a single burst is
  // more than the floor asks of one second. The steady row sends 100 bytes every 20 ms and is done
  // in about a second. It has to stay last, because it fills the cache that the other rows expect
  // to be empty.
  const Case cases[] = {
      {"10 GiB listed, 2 bytes a second", hugeListing, HubFault::slowBody(1, 500ms), floor},
      {"bursts that average 800 bytes a second", std::nullopt, HubFault::slowBody(1200, 1500ms), floor},
      {"a steady 5000 bytes a second", std::nullopt, HubFault::slowBody(100, 20ms), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    if (c.listing) hub_->addFault(listingPath(repo, bundle), HubFault::withBody(*c.listing));
    hub_->addFault(filePath(repo, bundle + "/b.bin"), c.fault);
    const auto start = std::chrono::steady_clock::now();
    if (c.description.empty()) {
      DownloadUtils::downloadRepo(repo, models());
      EXPECT_EQ(fs::file_size(cache(repo) / bundle / "b.bin"), 5000u);
      continue;
    }
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), c.description);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(fs::is_empty(models()));
  }
}

// Files that each keep within their own bounds cannot add up without end:
// the repository's download as a whole is bounded too, the file in flight
// included, and nothing of it enters the cache.
TEST_F(DownloadUtilsTest, RepositoryDownloadIsBoundedAsAWhole) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    writeFile(hubRepo(repo) / bundle / name, std::string(1000, 'x'));
    // 1000 bytes in steps of 100 every 100 ms take about a second, so the three files need about
    // three.
    hub_->addFault(filePath(repo, bundle + "/" + name), HubFault::slowBody(100, 100ms));  // a second each
  }
  auto config = DownloadUtils::DownloadConfig::defaultConfig;
  // More than any one file needs and less than the three together, so the limit is met while files
  // are still arriving.
  config.repositoryTimeLimit = 2;
  {
    ScopedDownloadConfig bounds(config);
    const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
    EXPECT_EQ(e.description(), "Failed to download " + std::string(repo.remoteRepository()) +
                                   ": the download took longer than 2 seconds, the most one repository may take");
    EXPECT_TRUE(fs::is_empty(models()));

    const fs::path folder = root_ / "folder";
    // The folder copy keeps the same limit, and its error names the folder as well as the
    // repository.
    const HFError sub = expectHubError([&] { DownloadUtils::downloadSubdirectory(repo, bundle, folder); });
    EXPECT_EQ(sub.description(), "Failed to download " + std::string(repo.remoteRepository()) + "/" + bundle +
                                     ": the download took longer than 2 seconds, the most one repository may take");
  }
  // The files are as slow as before; only the longer limit lets them through.
  config.repositoryTimeLimit = 10;
  ScopedDownloadConfig bounds(config);
  DownloadUtils::downloadRepo(repo, models());
  EXPECT_EQ(fs::file_size(cache(repo) / bundle / "c.bin"), 1000u);
}

// JointDecision is required but not on the hub. The listing itself raises no error over it; the
// check of the required names does, and it names the missing one.
TEST_F(DownloadUtilsTest, RequiredNameMissingAfterTheTransfersIsModelNotFound) {
  const Repo repo = Repo::parakeet;
  for (const char* b : {"Preprocessor", "Encoder", "Decoder"})
    writeBundle(hubRepo(repo) / (std::string(b) + ".mlmodelc"), b);
  const HFError e = expectHubError([&] { DownloadUtils::downloadRepo(repo, models()); });
  EXPECT_EQ(e.kind(), HFError::Kind::modelNotFound);
  EXPECT_EQ(e.path(), "JointDecision.mlmodelc");
  EXPECT_EQ(e.description(), "Model file not found: JointDecision.mlmodelc");
}

// --- token ------------------------------------------------------------------------------

TEST_F(DownloadUtilsTest, BearerTokenFromTheFirstVariableThatIsSet) {
  const Repo repo = Repo::vad;
  writeBundle(hubRepo(repo) / *ModelNames::requiredModels(repo).begin(), "vad");
  struct Case {
    const char* hf;
    const char* hub;
    const char* api;
    std::optional<std::string> header;
  };
  // The variables are tried in the order HF_TOKEN, HUGGING_FACE_HUB_TOKEN,
  // HUGGINGFACEHUB_API_TOKEN. An empty first one hides a filled second one. The hub reports that
  // header as "Bearer" without the trailing space, which makeRequest is seen to set below.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"", "second", nullptr, "Bearer"},  // set but empty still counts (the value is "Bearer ")
      {nullptr, nullptr, "third", "Bearer third"},
      {"first", "second", "third", "Bearer first"},
  };
  for (const Case& c : cases) {
    // A null pointer means the variable is not set, so tokens from the machine that runs the tests
    // cannot leak into a row.
    ScopedEnvironment a("HF_TOKEN", c.hf), b("HUGGING_FACE_HUB_TOKEN", c.hub), d("HUGGINGFACEHUB_API_TOKEN", c.api);
    EXPECT_EQ(DownloadUtils::authToken().has_value(), c.header.has_value());
    // With the files still cached only listings would be asked for. Clearing the cache makes the
    // header check cover the file requests as well.
    fs::remove_all(models());
    hub_->clearRequests();
    DownloadUtils::downloadRepo(repo, models());
    // The same header is expected on listings and files alike, or none on either.
    for (const auto& request : hub_->requests()) EXPECT_EQ(request.authorization, c.header) << request.path;
  }
  ScopedEnvironment empty("HF_TOKEN", "");
  EXPECT_EQ(DownloadUtils::makeRequest("http://x/").headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer "}}));
  EXPECT_EQ(DownloadUtils::makeRequest("http://x/").timeoutInterval, 1800);
}

// --- unfiltered copy ----------------------------------------------------------------------

TEST_F(DownloadUtilsTest, SubdirectoryIsMirroredWholeBelowTheDestination) {
  const Repo repo = Repo::pocketTts;
  // Six voices and the two nested files make the 8 in the log, and the one already at the
  // destination is counted too.
  for (int k = 1; k <= 6; ++k) writeFile(hubRepo(repo) / "voices" / ("v" + std::to_string(k) + ".safetensors"), "v");
  writeFile(hubRepo(repo) / "voices" / "nested" / "README.md", "kept too");
  writeFile(hubRepo(repo) / "voices" / "nested" / "empty", "");
  writeFile(hubRepo(repo) / "other.bin", "outside");
  const fs::path destination = root_ / "tts";
  // Other content than the hub's, so keeping it can be told from fetching it again.
  writeFile(destination / "voices" / "v1.safetensors", "already here");

  DownloadUtils::downloadSubdirectory(repo, "voices", destination);

  EXPECT_EQ(readFile(destination / "voices" / "v1.safetensors"), "already here");
  EXPECT_EQ(readFile(destination / "voices" / "nested" / "README.md"), "kept too");
  EXPECT_TRUE(fs::exists(destination / "voices" / "nested" / "empty"));
  EXPECT_FALSE(fs::exists(destination / "other.bin"));
  EXPECT_EQ(hub_->requests().front().path, listingPath(repo, "voices"));
  // This copy logs at every fifth file and at the last one, unlike downloadRepo, which does so at
  // every tenth. It keeps README.md and files without an extension, since it applies no filter.
  EXPECT_THAT(downloadUtilsLog(), ElementsAre("Found 8 files in voices", "Downloaded 5/8 voices files",
                                              "Downloaded 8/8 voices files", "Downloaded voices from pocket-tts"));
}

// --- modes ---------------------------------------------------------------------------------

// The model cache is in the person's data folder: the folders downloads make
// are the owner's alone and no one else may change a file, whatever the umask
// (under 002 the person's group could otherwise replace a model, or a folder
// of one, before it is loaded).
TEST_F(DownloadUtilsTest, FoldersAreTheOwnersAloneAndFilesTheOwnersToChangeWhateverTheUmask) {
  const Repo repo = Repo::parakeetEou160;
  const fs::path r = hubRepo(repo);
  for (const char* b : {"streaming_encoder", "decoder", "joint_decision"}) {
    writeBundle(r / "160ms" / (std::string(b) + ".mlmodelc"), b);
  }
  for (const char* f : {"vocab.json", "tokenizer.model", "weights.bin"}) writeFile(r / "160ms" / f, f);
  writeFile(r / "voices" / "nested" / "v1.bin", "voice");
  writeFile(r / "voices" / "nested" / "empty", "");
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    // Folders from the round before would keep their modes, so both trees are removed and made
    // again under the new umask.
    fs::remove_all(root_ / "data");  // $XDG_DATA_HOME too
    fs::remove_all(root_ / "mirror");
    const ScopedUmask umask(mask);
    DownloadUtils::downloadRepo(repo, models());
    DownloadUtils::downloadSubdirectory(repo, "voices", root_ / "mirror");
    for (const fs::path& top : {root_ / "data", root_ / "mirror"}) {
      EXPECT_EQ(permissionBits(top), 0700u) << top;
      for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // Looks at all entries below the top, so folders in between and empty files are covered
        // too. Left to the umask of 002, files made with 0666 would be 0664, writable by the
        // group.
        EXPECT_EQ(permissionBits(entry.path()), entry.is_directory() ? 0700u : 0644u) << entry.path();
      }
    }
  }
}

// --- fetch helpers --------------------------------------------------------------------------

TEST_F(DownloadUtilsTest, FetchDataReturnsAnyStatus) {
  writeFile(hubRepo(Repo::vad) / "x.json", "{\"a\":1}");
  auto [body, response] = DownloadUtils::fetchData(hub_->baseURL() + filePath(Repo::vad, "x.json"));
  EXPECT_EQ(std::string(body.begin(), body.end()), "{\"a\":1}");
  // A 404 does not throw here, so a caller has to look at the status before it uses the body.
  auto [missing, notFound] = DownloadUtils::fetchData(hub_->baseURL() + filePath(Repo::vad, "y.json"));
  EXPECT_EQ(notFound.statusCode, 404);
}

TEST_F(DownloadUtilsTest, FetchWithRetryBacksOffAndGivesUpWithTheLastError) {
  const std::string path = filePath(Repo::vad, "x.json");
  writeFile(hubRepo(Repo::vad) / "x.json", "{}");
  hub_->addFault(path, HubFault::withStatus(503));

  const auto started = std::chrono::steady_clock::now();
  // Three attempts with a first wait of 0.1 s that doubles: 0.1 + 0.2 = 0.3 s, the least time the
  // next line accepts. No wait follows the last attempt.
  const HFError e = expectHubError([&] { DownloadUtils::fetchWithRetry(hub_->baseURL() + path, "x.json", 3, 0.1); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(e.kind(), HFError::Kind::rateLimited);
  EXPECT_EQ(e.statusCode(), 503);
  EXPECT_EQ(e.message(), "HTTP 503");
  EXPECT_EQ(hub_->requestCount(path), 3u);
  const std::string reason = "Hugging Face rate limit encountered: HTTP 503";
  // Two lines for three attempts: the last failure is thrown and not logged as a retry.
  EXPECT_THAT(downloadUtilsLog(),
              ElementsAre("Download attempt 1 for x.json failed: " + reason + ". Retrying in 0.1s.",
                          "Download attempt 2 for x.json failed: " + reason + ". Retrying in 0.2s."));

  // A 404 is an invalid response; a success after failures is returned.
  hub_->clearFaults();
  hub_->addFault(path, HubFault::withStatus(404));
  // With a single attempt there is no retry to wait for, so the wait can be 0.
  EXPECT_EQ(expectHubError([&] { DownloadUtils::fetchWithRetry(hub_->baseURL() + path, "x.json", 1, 0); }).kind(),
            HFError::Kind::invalidResponse);
  hub_->clearFaults();
  // Two failures and three attempts, so the last attempt is the one that succeeds.
  hub_->addFault(path, HubFault::withStatus(429).times(2));
  auto [body, response] = DownloadUtils::fetchWithRetry(hub_->baseURL() + path, "x.json", 3, 0.01);
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(std::string(body.begin(), body.end()), "{}");
}

// The helpers that hold a body in memory keep the bounds of a file the
// listing gives no size for: its size, its time, its floor speed.
TEST_F(DownloadUtilsTest, FetchHelpersAreBoundedAsAFileWithoutAListedSize) {
  auto config = ScopedDownloadConfig::quick();
  config.maximumUnlistedFileSize = 4096;
  ScopedDownloadConfig bounds(config);
  const std::string path = filePath(Repo::vad, "x.json");
  struct Case {
    const char* name;
    HubFault fault;
    NetworkError::Kind kind;
  };
  // The endless body passes 4096 bytes and ends on size. The trickle sends about 1500 bytes a
  // second and has to end on time, not on size.
  const Case cases[] = {
      {"without end", HubFault::endlessBody(), NetworkError::Kind::dataLengthExceedsMaximum},
      {"a trickle without end", HubFault::trickle(150, 100ms), NetworkError::Kind::timeLimitExceeded},
  };
  // Both helpers go through the same rows. With one attempt fetchWithRetry must let the
  // NetworkError out with its kind unchanged.
  const std::function<void()> calls[] = {
      [&] { DownloadUtils::fetchData(hub_->baseURL() + path); },
      [&] { DownloadUtils::fetchWithRetry(hub_->baseURL() + path, "x.json", 1, 0); },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault(path, c.fault);
    for (const auto& call : calls) {
      const auto started = std::chrono::steady_clock::now();
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), c.kind);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    }
  }
}

TEST_F(DownloadUtilsTest, FetchWithRetryStopsWaitingWhenCancelled) {
  const std::string path = filePath(Repo::vad, "x.json");
  hub_->addFault(path, HubFault::withStatus(503));
  std::stop_source stop;
  // Cancels after 100 ms, when the first attempt should have failed and the 30 s wait begun.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(DownloadUtils::fetchWithRetry(hub_->baseURL() + path, "x.json", 5, 30.0, stop.get_token()),
               CancellationError);
  // Well short of the first retry's 30 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Always reached, since EXPECT_THROW catches what is thrown. Destroying the thread without
  // joining it would terminate the process.
  canceller.join();
}

// --- concurrency and proxies ------------------------------------------------------------------

TEST_F(DownloadUtilsTest, TwoDownloadsOfOneRepositoryAtOnceFetchEachFileOnce) {
  const Repo repo = Repo::vad;
  const std::string bundle(*ModelNames::requiredModels(repo).begin());
  writeBundle(hubRepo(repo) / bundle, "vad");
  // The 303 bytes of weights come 50 at a time with 10 ms pauses, which gives the second download
  // time to start while the first is running.
  hub_->addFault(filePath(repo, bundle + "/weights/weight.bin"), HubFault::slowBody(50, 10ms));

  // An exception leaving a thread would terminate the process, so it is carried out here. Each
  // thread writes its own slot, so no lock is needed.
  std::vector<std::exception_ptr> errors(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      try {
        DownloadUtils::downloadRepo(repo, models());
      } catch (...) {
        errors[k] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_FALSE(e);
  // One request for two calls: the later one finds the file in place instead of fetching it again.
  EXPECT_EQ(hub_->requestCount(filePath(repo, bundle + "/weights/weight.bin")), 1u);
  EXPECT_EQ(readFile(cache(repo) / bundle / "weights" / "weight.bin"), std::string(300, 'w') + "vad");
}

TEST_F(DownloadUtilsTest, SharedSessionUsesTheProxyOfTheEnvironment) {
  // The shared session is made once per process, so this runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed checks in the new process would not reach this one, so the verdict travels as its exit
  // code. It is 0 when the proxy saw as many requests as the hub, the first with the full address
  // in its request line as a proxy gets it, and the model file arrived.
  EXPECT_EXIT(
      {
        LoopbackProxy proxy;
        ScopedEnvironment httpProxy("http_proxy", proxy.url());
        ScopedEnvironment noProxy("no_proxy", "*");
        const Repo repo = Repo::vad;
        const std::string bundle(*ModelNames::requiredModels(repo).begin());
        writeBundle(hubRepo(repo) / bundle, "vad");
        DownloadUtils::downloadRepo(repo, models());
        const auto lines = proxy.requestLines();
        const bool viaProxy = lines.size() == hub_->requests().size() && !lines.empty() &&
                              lines.front() == "GET " + hub_->baseURL() + listingPath(repo) + " HTTP/1.1" &&
                              readFile(cache(repo) / bundle / "model.mil") == "program vad";
        // This process ends without its tear-down: its folders go here.
        log_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        std::_Exit(viaProxy ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
