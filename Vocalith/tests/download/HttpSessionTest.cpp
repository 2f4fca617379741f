/*
 * Drives HttpSession's in-memory and to-file calls against servers on the loopback interface and
 * checks bodies, statuses, error kinds and what is left on disk. The fixture serves one 20003-byte
 * file from a per-process folder and points the configuration at an empty temporary folder; a test
 * that needs other settings changes the configuration before it builds its session. Failures come
 * from faults registered for a path on the hub, and the tables that run through one session clear
 * them between cases. The test of process ends does without the fixture, because it runs again in
 * child processes that must share one folder with it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/LoopbackHub.hpp"
#include "support/LoopbackProxy.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/testing/loopback_web_server.hpp"
#include "vocalith/foundation/HttpSession.hpp"
#include "vocalith/foundation/NetworkError.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using namespace std::chrono_literals;

namespace {

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stream buffer iterators keep whitespace and line ends as they are. A file that cannot be opened
// reads as an empty string, so comparing it with a non-empty body still fails.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sessions are locals of the test bodies, so they are gone before TearDown stops the hub and
// removes the folders.
class HttpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the name, so whatever is there is cleared first.
    dir_ = fs::temp_directory_path() / ("http-session-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "hub/owner/repo/folder");
    fs::create_directories(dir_ / "tmp");
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before the hub starts.
    std::ofstream(dir_ / "hub/owner/repo/folder/file.bin", std::ios::binary) << body_;
    hub_ = std::make_unique<LoopbackHub>(dir_ / "hub");
    config_.temporaryDirectory = dir_ / "tmp";
  }
  void TearDown() override {
    // The hub serves out of dir_, so it has to stop before the folder is removed.
    hub_.reset();
    fs::remove_all(dir_);
  }
  // Served from hub/owner/repo/folder/file.bin: the resolve/main part exists only in the address,
  // not on disk.
  std::string fileURL() const { return hub_->baseURL() + "/owner/repo/resolve/main/folder/file.bin"; }
  // is_empty throws when the folder is missing, so a session that removed the folder itself fails
  // the test too.
  bool temporaryFolderEmpty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  // 20000 + 3 = 20003 bytes. The different ending makes a body that lost its tail differ in
  // content as well as length.
  std::string body_ = std::string(20000, 'x') + "end";
  std::unique_ptr<LoopbackHub> hub_;
  HttpSession::Configuration config_;
};

// Keeps the running total of each progress call but only the latest expected total.
struct RecordingDelegate : HttpDownloadDelegate {
  std::vector<std::int64_t> totals;
  // A negative start cannot equal a body size, so a delegate that was never called fails the
  // comparison.
  std::int64_t expected = -2;
  fs::path finished;
  void didWriteData(std::int64_t, std::int64_t total, std::int64_t expectedTotal) override {
    totals.push_back(total);
    expected = expectedTotal;
  }
  // Only the path is kept; the file itself still belongs to the object that download returns.
  void didFinishDownloading(const fs::path& location) override { finished = location; }
};

}  // namespace

TEST_F(HttpSessionTest, DataCallReturnsBodyAndStatusWhateverTheStatus) {
  HttpSession session(config_);
  auto [body, response] = session.data(HttpRequest(fileURL()));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(text(body), body_);
  EXPECT_EQ(response.value("content-type"), "application/octet-stream");

  // A 404 is an answer, not a failure: it comes back with its body, and nothing is thrown.
  auto [missing, notFound] = session.data(HttpRequest(hub_->baseURL() + "/owner/repo/resolve/main/nope"));
  EXPECT_EQ(notFound.statusCode, 404);
  EXPECT_FALSE(notFound.isSuccess());
  EXPECT_EQ(text(missing), "Entry not found");
}

TEST_F(HttpSessionTest, SendsRequestHeadersAndReplacesThemByName) {
  HttpSession session(config_);
  HttpRequest request(fileURL());
  request.setValue("Bearer ", "Authorization");
  session.data(request);
  // The name differs from the first only in case, so this must overwrite the entry; a second one
  // would make the count below 2.
  request.setValue("Bearer abc", "authorization");
  EXPECT_EQ(request.headers.size(), 1u);
  session.data(request);
  const auto requests = hub_->requests();
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  // An empty token still sends the scheme word.
  EXPECT_EQ(requests[0].authorization, "Bearer");
  EXPECT_EQ(requests[1].authorization, "Bearer abc");
}

TEST_F(HttpSessionTest, DownloadWritesATemporaryFileThatGoesAwayUnlessMoved) {
  HttpSession session(config_);
  RecordingDelegate delegate;
  fs::path temporary;
  {
    // The returned file object owns the file on disk, and leaving this block destroys it. The path
    // is copied out so that the check after the block can see the file gone.
    auto [file, response] = session.download(HttpRequest(fileURL()), &delegate);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.expectedContentLength, static_cast<std::int64_t>(body_.size()));
    temporary = file.path();
    EXPECT_EQ(temporary.parent_path(), dir_ / "tmp");
    EXPECT_EQ(readFile(temporary), body_);
    EXPECT_EQ(delegate.finished, temporary);
  }
  EXPECT_FALSE(fs::exists(temporary));
  // Fatal when empty, because back() below needs an element.
  ASSERT_FALSE(delegate.totals.empty());
  // Totals accumulate, so they may repeat but never fall, and the last must be the full 20003.
  EXPECT_TRUE(std::is_sorted(delegate.totals.begin(), delegate.totals.end()));
  EXPECT_EQ(delegate.totals.back(), static_cast<std::int64_t>(body_.size()));
  EXPECT_EQ(delegate.expected, static_cast<std::int64_t>(body_.size()));

  auto [file, response] = session.download(HttpRequest(fileURL()));
  const fs::path destination = dir_ / "out" / "file.bin";
  fs::create_directories(destination.parent_path());
  std::ofstream(destination) << "old";
  // The destination already holds other bytes, which the move must replace. Afterwards the handle
  // is empty: the file is the caller's and no longer the handle's to delete.
  file.moveTo(destination);
  EXPECT_TRUE(file.empty());
  EXPECT_EQ(readFile(destination), body_);
  EXPECT_TRUE(temporaryFolderEmpty());
}

// Temporary files that a killed process left are removed by the first
// download into their folder; a file another process still holds stays.
TEST_F(HttpSessionTest, FirstDownloadSweepsTemporaryFilesNobodyHolds) {
  const fs::path folder = dir_ / "sweep";
  fs::create_directories(folder);
  // Two names carry the download prefix and one does not, so the sweep has to go by both the name
  // and the lock.
  for (const char* name : {"vocalith-download-stale1", "vocalith-download-held", "unrelated"}) {
    std::ofstream(folder / name) << "bytes";
  }
  fs::create_directories(folder / "vocalith-download-stale-folder");
  // A flock belongs to the open file description, not to the process, so this descriptor can play
  // the part of another process. The shared lock conflicts with any exclusive one asked for
  // through a different open.
  const int holder = ::open((folder / "vocalith-download-held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);

  config_.temporaryDirectory = folder;
  HttpSession session(config_);
  auto [file, response] = session.download(HttpRequest(fileURL()));
  EXPECT_EQ(readFile(file.path()), body_);
  // Unheld entries with the prefix go, folders included. The held one stays for its lock, and the
  // unrelated one for its name although nobody holds it.
  EXPECT_FALSE(fs::exists(folder / "vocalith-download-stale1"));
  EXPECT_FALSE(fs::exists(folder / "vocalith-download-stale-folder"));
  EXPECT_TRUE(fs::exists(folder / "vocalith-download-held"));
  EXPECT_TRUE(fs::exists(folder / "unrelated"));
  ::close(holder);
}

// A download's temporary file goes with its process, at every end but
// SIGKILL: a model half fetched when the app quits would otherwise stay in
// the temporary folder until a later download sweeps it.
TEST(HttpSessionEndTest, ATemporaryFileGoesWithItsProcess) {
  // The other style carries on from a bare fork, which copies only the calling thread. This one
  // starts the test program afresh, so the child sets up its own hub and session.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test runs this test again in a new process, which takes this
  // one's folder from the environment.
  const char* inherited = std::getenv("VOCALITH_DOWNLOAD_END_TEST_DIR");
  // A child has a process id of its own, so without the inherited path it would download into a
  // folder the parent never looks at.
  const fs::path dir =
      inherited ? fs::path(inherited) : fs::temp_directory_path() / ("http-session-end-" + std::to_string(::getpid()));
  // Only the parent prepares the folder; a child doing so would wipe it while the parent is still
  // using it.
  if (!inherited) {
    fs::remove_all(dir);
    fs::create_directories(dir / "hub/owner/repo");
    fs::create_directories(dir / "tmp");
    std::ofstream(dir / "hub/owner/repo/file.bin", std::ios::binary) << std::string(5000, 'x');
  }
  // Set only after the lookup above: finding the variable unset there is how the parent knows that
  // it is not a child.
  ScopedEnvironment share("VOCALITH_DOWNLOAD_END_TEST_DIR", dir.string());
  LoopbackHub hub(dir / "hub");
  HttpSession::Configuration config;
  config.temporaryDirectory = dir / "tmp";
  // Runs only in the child. None of the ends passed in returns, so the session and the file object
  // are never destroyed, and the removal cannot rely on their destructors.
  const auto downloadAndEnd = [&](void (*end)()) {
    HttpSession session(config);
    auto [file, response] = session.download(HttpRequest(hub.baseURL() + "/owner/repo/resolve/main/file.bin"));
    // Code 9 matches none of the expected ends, so a download that left no file to clean up cannot
    // pass for a success.
    if (!fs::exists(file.path())) std::_Exit(9);
    end();
  };
  // The three ends share no cleanup path: quick_exit runs only at_quick_exit handlers, exit runs
  // atexit handlers and static destructors, and a signal's default action runs neither. After
  // SIGTERM the process must still be seen to die of the signal.
  EXPECT_EXIT(downloadAndEnd([] { std::quick_exit(4); }), ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(downloadAndEnd([] { std::exit(3); }), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(downloadAndEnd([] { ::raise(SIGTERM); }), ::testing::KilledBySignal(SIGTERM), "");
  const bool empty = fs::is_empty(dir / "tmp");
  fs::remove_all(dir);
  EXPECT_TRUE(empty);
}

TEST_F(HttpSessionTest, MoveAcrossFileSystemsStillReplacesInOneStep) {
  // /dev/shm is a different file system from most temporary folders; skip when it is not.
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  // A rename cannot cross file systems, so from here the move has to copy the bytes.
  config_.temporaryDirectory = shm;
  HttpSession session(config_);
  auto [file, response] = session.download(HttpRequest(fileURL()));
  const fs::path destination = dir_ / "moved.bin";
  file.moveTo(destination);
  EXPECT_EQ(readFile(destination), body_);
  EXPECT_EQ(fs::status(destination).permissions() & fs::perms::owner_read, fs::perms::owner_read);
  // Looks at the direct entries of dir_, where the destination lies; a .part- name there would be
  // an intermediate file that outlived the move.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }
}

TEST_F(HttpSessionTest, TransferFailuresLeaveNoFileAndNameTheirKind) {
  // The timeout limits how long the transfer may stay silent, the total limit its whole length,
  // however steadily bytes arrive.
  struct Case {
    const char* name;
    HubFault fault;
    NetworkError::Kind kind;
    double timeout;
    std::optional<double> totalTimeLimit;
  };
  // A complete head promising 100 bytes that never come, so whichever of the two limits is shorter
  // decides the error kind.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  // A pause of 1500 ms outlasts the 1 s timeout and counts as stalled. A byte every 50 ms never
  // trips a 30 s timeout, yet 20003 of them would take about 1000 s, so the 1 s total limit ends
  // that case.
  const Case cases[] = {
      {"truncated body", HubFault::truncatedAfter(1000), NetworkError::Kind::networkConnectionLost, 60, {}},
      {"stalled body", HubFault::slowBody(1, 1500ms), NetworkError::Kind::stalled, 1, {}},
      {"nothing after the head", HubFault::rawStream(head), NetworkError::Kind::stalled, 1, 30.0},
      {"nothing after the head, total first", HubFault::rawStream(head), NetworkError::Kind::timeLimitExceeded, 30,
       1.0},
      {"a byte at a time", HubFault::slowBody(1, 50ms), NetworkError::Kind::timeLimitExceeded, 30, 1.0},
      {"interim answers without end", HubFault::rawStream("", "HTTP/1.1 102 Processing\r\n\r\n", 50ms),
       NetworkError::Kind::timeLimitExceeded, 30, 1.0},
  };
  // One session serves all cases, so a failed transfer must not spoil the next one.
  HttpSession session(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault("/owner/repo/resolve/main/folder/file.bin", c.fault);
    HttpRequest request(fileURL());
    request.timeoutInterval = c.timeout;
    request.totalTimeLimit = c.totalTimeLimit;
    try {
      session.download(request);
      // Reached only when nothing was thrown. It records a failure without throwing, so the
      // handler below does not see it.
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.detail();
      EXPECT_EQ(e.url(), fileURL());
    }
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

// A body past the request's maximum stops the transfer as it arrives, never
// held whole; an error page instead of the body is cut there and its status
// returned, so that one without end cannot fill memory or the disk either.
TEST_F(HttpSessionTest, BodiesPastTheMaximumAreNeverHeldWhole) {
  const std::string page(64 * 1024, 'e');
  struct Case {
    const char* name;
    HubFault fault;
    int status;  // 0: fails as too large
  };
  // The limit is 1000 bytes. The first two cases carry the hub's 20003-byte file, with and without
  // its length announced; both error pages are also far past the limit, yet must return their
  // status.
  const Case cases[] = {
      {"announced larger", HubFault::slowBody(20003, 0ms), 0},
      {"unannounced and larger", HubFault::unannouncedAfter(20003), 0},
      {"without end", HubFault::endlessBody(), 0},
      {"error page without end", HubFault::rawStream("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", page, 10ms),
       404},
      {"error page announced larger", HubFault::withStatus(503, page), 503},
  };
  HttpSession session(config_);
  HttpRequest request(fileURL());
  request.maximumBodySize = 1000;
  // Keeps a broken limit from hanging the test: an endless body would then end as
  // timeLimitExceeded and fail the check of the kind.
  request.totalTimeLimit = 5;  // far more than any case needs
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault("/owner/repo/resolve/main/folder/file.bin", c.fault);
    for (const bool toFile : {false, true}) {
      SCOPED_TRACE(toFile ? "download" : "data");
      try {
        if (toFile) {
          auto [file, response] = session.download(request);
          EXPECT_EQ(response.statusCode, c.status);
          // The page is cut, not refused, so at most 1000 of its bytes reach the disk.
          EXPECT_LE(file.size(), 1000);
        } else {
          auto [body, response] = session.data(request);
          EXPECT_EQ(response.statusCode, c.status);
          EXPECT_LE(body.size(), 1000u);
        }
        // Reached only without an exception, which is wrong for status 0; the handler demands the
        // reverse, so each case has just one passing outcome.
        EXPECT_NE(c.status, 0) << "no error";
      } catch (const NetworkError& e) {
        EXPECT_EQ(c.status, 0) << e.detail();
        EXPECT_EQ(e.kind(), NetworkError::Kind::dataLengthExceedsMaximum);
        EXPECT_EQ(e.detail(), "more than 1000 bytes");
      }
      // The file object died with its block above, so the folder must be empty even after a
      // returned error page.
      EXPECT_TRUE(temporaryFolderEmpty());
    }
  }
}

// Answers whose head never ends, or that are no HTTP at all, are named for
// what they are (not as an address of another scheme), and end quickly.
TEST_F(HttpSessionTest, HeadsWithoutEndAndAnswersWithoutStatusLine) {
  // One complete header line of 10 + 1000 + 2 = 1012 bytes, repeated by the server; the second
  // case instead sends a single line that never ends.
  const std::string filler = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  struct Case {
    const char* name;
    HubFault fault;
    NetworkError::Kind kind;
  };
  // The interim answers come without a pause here and the request sets no total limit, so it is
  // the size of the head that has to stop them.
  const Case cases[] = {
      {"header lines without end", HubFault::rawStream("HTTP/1.1 200 OK\r\n", filler),
       NetworkError::Kind::headersTooLarge},
      {"one header line without end", HubFault::rawStream("HTTP/1.1 200 OK\r\nX-Filler: ", std::string(4096, 'a')),
       NetworkError::Kind::headersTooLarge},
      {"interim answers without end", HubFault::rawStream("", "HTTP/1.1 102 Processing\r\n\r\n"),
       NetworkError::Kind::headersTooLarge},
      {"header lines without a status line", HubFault::rawStream("", filler), NetworkError::Kind::badServerResponse},
  };
  HttpSession session(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->clearFaults();
    hub_->addFault("/owner/repo/resolve/main/folder/file.bin", c.fault);
    for (const bool toFile : {false, true}) {
      try {
        if (toFile) {
          session.download(HttpRequest(fileURL()));
        } else {
          session.data(HttpRequest(fileURL()));
        }
        ADD_FAILURE() << "no error";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.detail();
        // what() is the fixed text of the kind; the particulars of one failure are in detail().
        EXPECT_STREQ(e.what(), NetworkError::descriptionOf(c.kind));
      }
    }
    EXPECT_TRUE(temporaryFolderEmpty());
  }
}

TEST_F(HttpSessionTest, UnreachableServerAndBadAddressesAreNetworkErrors) {
  HttpSession session(config_);
  int closedPort;
  {
    // Takes a port and gives it up at the end of the block, so that nothing listens there. The
    // handler is empty because no request is sent to it.
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    closedPort = server.port();
  }
  struct Case {
    std::string url;
    NetworkError::Kind kind;
  };
  // libcurl can speak ftp and file itself, so both must be turned down for their scheme.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", NetworkError::Kind::cannotConnectToHost},
      {"ftp://127.0.0.1/x", NetworkError::Kind::unsupportedURL},
      {"file:///etc/passwd", NetworkError::Kind::unsupportedURL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      session.data(HttpRequest(c.url));
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.detail();
      EXPECT_STREQ(e.what(), NetworkError::descriptionOf(c.kind));
    }
  }
}

TEST_F(HttpSessionTest, StopTokenCancelsATransferInFlight) {
  // 20003 bytes in pieces of 100 every 50 ms take about 10 s, so the stop after 200 ms falls in
  // the middle of the body.
  hub_->addFault("/owner/repo/resolve/main/folder/file.bin", HubFault::slowBody(100, 50ms));
  HttpSession session(config_);
  std::stop_source stop;
  HttpRequest request(fileURL());
  request.stopToken = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  try {
    session.download(request);
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), NetworkError::Kind::cancelled);
  }
  // Destroying a thread that is still joinable ends the program, so it is joined before the test
  // returns.
  canceller.join();
  EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(HttpSessionTest, FollowsRedirects) {
  hub_->addFault("/owner/repo/resolve/main/elsewhere",
                 HubFault::redirectTo("/owner/repo/resolve/main/folder/file.bin"));
  HttpSession session(config_);
  auto [body, response] = session.data(HttpRequest(hub_->baseURL() + "/owner/repo/resolve/main/elsewhere"));
  EXPECT_EQ(response.statusCode, 200);
  // The response carries the address that finally answered, not the one asked for.
  EXPECT_EQ(response.url, fileURL());
  EXPECT_EQ(text(body), body_);
}

// What an https address answers is never fetched over plain http, into memory
// or to a file, at the first hop or after another https one; the error names
// both addresses without the query that may sign them. An http start may
// still go on to https.
TEST_F(HttpSessionTest, HttpsIsNeverFollowedToPlainHttp) {
  using support::testing::loopback_web_server;
  // The query plays the part of a signature; the expected message below has fileURL() without it.
  // Declared before the server, whose handler refers to it.
  const std::string plain = fileURL() + "?X-Signature=secret";
  // /hop leads to another https address first. Any other path is read as the redirect status, so
  // /307 answers 307.
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const support::testing::web_request& r) {
    if (r.target == "/ok") return loopback_web_server::answer(200, "text/plain", "secure");
    if (r.target == "/hop") return loopback_web_server::redirect(302, "/302");
    return loopback_web_server::redirect(std::stoi(r.target.substr(1)), plain);
  });
  // The server's certificate comes from its own authority. If the session did not accept it, the
  // transfers would fail before any redirect was seen.
  ScopedEnvironment trust("CURL_CA_BUNDLE", secure.ca_bundle().string());
  HttpSession session(config_);
  for (const std::string path : {"/302", "/307", "/hop"}) {
    const std::string start = secure.base_url() + path;
    for (const bool toFile : {false, true}) {
      SCOPED_TRACE(path + (toFile ? " to a file" : " into memory"));
      try {
        if (toFile) {
          session.download(HttpRequest(start));
        } else {
          session.data(HttpRequest(start));
        }
        ADD_FAILURE() << "followed to plain http";
      } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), NetworkError::Kind::redirectedToPlainHttp) << e.what();
        // For /hop the message must name the address first asked for, not the /302 it passed
        // through.
        EXPECT_EQ(e.description(), "The https address " + start + " was redirected to the plain http address " +
                                       fileURL() + ", which is not followed.");
      }
    }
  }
  // The plain address must not even be contacted. This has to come before the request for /up,
  // which the hub does record.
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(temporaryFolderEmpty());

  hub_->addFault("/up", HubFault::redirectTo(secure.base_url() + "/ok"));
  auto [body, response] = session.data(HttpRequest(hub_->baseURL() + "/up"));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(text(body), "secure");
}

TEST_F(HttpSessionTest, ConfiguredProxiesAreUsedPerSchemeAndTheEnvironmentIsNot) {
  LoopbackProxy proxy;
  // libcurl would read these on its own; only the configuration may decide.
  ScopedEnvironment noProxy("no_proxy", "127.0.0.1,localhost");
  // Honoured alone, this would send the direct request to port 1. An honoured no_proxy would
  // instead let the later requests slip past the configured proxy and leave its log empty.
  ScopedEnvironment httpProxy("http_proxy", "http://127.0.0.1:1");

  HttpSession direct(config_);
  auto [directBody, directResponse] = direct.data(HttpRequest(fileURL()));
  EXPECT_EQ(directResponse.statusCode, 200);
  EXPECT_TRUE(proxy.requestLines().empty());

  config_.proxies = ProxyConfiguration{ProxyEndpoint{"HTTPS", "127.0.0.1", proxy.port()},
                                       ProxyEndpoint{"HTTP", "127.0.0.1", proxy.port()}};
  HttpSession viaProxy(config_);
  auto [body, response] = viaProxy.data(HttpRequest(fileURL()));
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_EQ(text(body), body_);
  auto lines = proxy.requestLines();
  ASSERT_EQ(lines.size(), 1u);
  // A proxied plain http request carries the whole address in its request line, where a direct one
  // has only the path.
  EXPECT_EQ(lines[0], "GET " + fileURL() + " HTTP/1.1");

  // An https target goes through a CONNECT tunnel. Nothing listens behind
  // it, so the proxy refuses, but the tunnel request shows the route.
  int closedPort;
  {
    LoopbackHttpServer server([](const TestHttpRequest&, TestConnection&) {});
    closedPort = server.port();
  }
  const std::string secure = "https://127.0.0.1:" + std::to_string(closedPort) + "/owner/repo/resolve/main/x";
  EXPECT_THROW(viaProxy.data(HttpRequest(secure)), NetworkError);
  lines = proxy.requestLines();
  // The log adds up over the test: one GET so far, now one CONNECT, which names host and port but
  // not the path.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1");

  // Only the https entry: plain http goes direct.
  config_.proxies = ProxyConfiguration{ProxyEndpoint{"HTTPS", "127.0.0.1", proxy.port()}, std::nullopt};
  HttpSession httpsOnly(config_);
  httpsOnly.data(HttpRequest(fileURL()));
  // Still 2, so this request reached the hub without passing the proxy.
  EXPECT_EQ(proxy.requestLines().size(), 2u);
}
