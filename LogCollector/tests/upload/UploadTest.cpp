/*
 * Sends reports through BugUploader::upload and checks three things: the request a BugServer
 * recorded, the result made from its reply, and the error thrown when sending fails. The fixture's
 * send() passes a fixed boundary and clock, which lets whole bodies be compared byte for byte. The
 * server is shared, so SetUp resets it, and loops that count requests reset it again for each
 * case. The app identity starts out blank and is replaced for one scope at a time where a test
 * needs one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "logcollector/AppFacts.hpp"
#include "logcollector/BugUploader.hpp"
#include "logcollector/Error.hpp"
#include "support/BugServer.hpp"
#include "support/Commands.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/TestIdentity.hpp"
#include "support/testing/loopback_web_server.hpp"

using namespace logcollector;
using namespace logcollector::testing;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBoundary = "Boundary-6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// Days plus milliseconds give a time in milliseconds, which is then cast to the tick of Clock.
Clock::time_point at(sys_days day, milliseconds time) { return time_point_cast<Clock::duration>(day + time); }

const Clock::time_point kOccurred = at(2024y / May / 1, 9h + 15min + 2s + 345ms);

// A literal passed here ends at its first NUL, because string_view measures it that way. Data with
// a NUL inside must come as a std::string built with its length.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    server_ = BugServer::shared(whyNot);
    // A skip in SetUp keeps the test body from running, so the tests use server_ without a null
    // check.
    if (!server_) GTEST_SKIP() << whyNot;
    server_->reset();
  }

  Configuration config() const {
    Configuration c;
    c.endpoint = server_->url();
    c.bundleId = "com.example.reporter";
    return c;
  }

  // The clock's one value serves twice: as the occurred_at field, and as createdAt when the
  // reply's own date cannot be read.
  static BugUploader::Environment fixed() {
    return {[] { return std::string(kBoundary); }, [] { return kOccurred; }};
  }

  // The title is always "T" and the description "D"; the expected bodies below spell these out.
  SubmissionResult send(const Configuration& c, const std::vector<AttachmentData>& attachments = {},
                        const Bytes& logs = {}, const Metadata& metadata = {}) {
    return BugUploader::upload(c, "T", "D", logs, attachments, metadata, fixed());
  }

  BugServer* server_ = nullptr;
  // Blank for every test, so no identifier, name or version comes from outside. An identity set in
  // a test body nests inside this one and is undone first.
  ScopedAppIdentity identity_{AppIdentity{}};
};

// The bytes of one text field: textPart("title", "T") gives the delimiter line, the
// Content-Disposition line, an empty line, then T and a line end. There is no Content-Type line.
// As each part ends with its own CR LF, parts can simply be joined.
std::string textPart(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

}  // namespace

TEST_F(UploadTest, SevenTextPartsByteForByte) {
  // The identifier must not show up anywhere, since the configured bundle id comes first; the
  // version becomes the app_version part.
  ScopedAppIdentity identity(AppIdentity{.identifier = "org.unused", .version = "1.2.3"});
  const auto result = send(config());
  EXPECT_EQ(result.id, "report-1");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/bugs");
  EXPECT_EQ(r.header("content-type"), std::string("multipart/form-data; boundary=") + kBoundary);
  // The last delimiter has two more hyphens after the boundary, which ends the body.
  const std::string expected =
      textPart("title", "T") + textPart("description", "D") + textPart("app_version", "1.2.3") +
      textPart("os_version", osVersionString()) + textPart("device_model", deviceModel()) +
      textPart("occurred_at", "2024-05-01T09:15:02.345Z") +
      textPart("metadata", R"({"bundle_id":"com.example.reporter"})") + "--" + kBoundary + "--\r\n";
  EXPECT_EQ(r.raw, expected);
  EXPECT_EQ(r.parseError, "");
  EXPECT_EQ(r.parts.size(), 7u);
}

TEST_F(UploadTest, ReporterLogsAndFilesFollowTheTextPartsInOrder) {
  Configuration c = config();
  c.reporter = "";  // present, so sent even though empty
  // The first file's bytes hold a CR LF pair of their own, which must not be taken for the end of
  // the part. The second file is empty and still gets a part.
  const std::vector<AttachmentData> files = {{"shot.png", "image/png", bytesOf("\x89PNG\r\n\x1a\n")},
                                             {"notes", "application/octet-stream", bytesOf("")}};
  // The caller's bundle_id loses to the configured one, while build is kept. The keys come out
  // sorted, with "build" before "bundle_id".
  send(c, files, bytesOf("header\nline\n"), {{"bundle_id", "overwritten"}, {"build", "7"}});
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // No app_version part here, because the fixture's identity has no version.
  const std::string expected =
      textPart("title", "T") + textPart("description", "D") + textPart("reporter", "") +
      textPart("os_version", osVersionString()) + textPart("device_model", deviceModel()) +
      textPart("occurred_at", "2024-05-01T09:15:02.345Z") +
      textPart("metadata", R"({"build":"7","bundle_id":"com.example.reporter"})") + "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"logs\"; filename=\"logs.txt\"\r\nContent-Type: "
      "text/plain\r\n\r\nheader\nline\n\r\n" +
      "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"shot.png\"\r\nContent-Type: "
      "image/png\r\n\r\n\x89PNG\r\n\x1a\n\r\n" +
      "--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"attachments\"; filename=\"notes\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n\r\n" +
      "--" + kBoundary + "--\r\n";
  EXPECT_EQ(requests[0].raw, expected);
  // Seven text parts (0 to 6), the logs (7) and two files (8 and 9), so index 8 below is shot.png.
  ASSERT_EQ(requests[0].parts.size(), 10u);
  EXPECT_EQ(requests[0].parts[8].data, "\x89PNG\r\n\x1a\n");
}

TEST_F(UploadTest, AttachmentNamesAreSanitised) {
  // The quote is dropped, the backslash becomes an underscore, and the line feed and carriage
  // return each become a space. Left as they are, a quote could end the filename early and a line
  // break could start a new header line.
  send(config(), {{"a\"b\\c\nd\re.txt", "text/plain", bytesOf("x")}});
  const auto r = server_->requests().at(0);
  EXPECT_NE(r.raw.find("; filename=\"ab_c d e.txt\"\r\n"), std::string::npos);
  const RecordedPart* part = r.part("attachments");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->filename, "ab_c d e.txt");
}

TEST_F(UploadTest, FreshBoundaryPerUpload) {
  const std::string a = BugUploader::makeBoundary(), b = BugUploader::makeBoundary();
  EXPECT_NE(a, b);
  // Nine characters of prefix, then 32 hex digits and 4 hyphens.
  ASSERT_EQ(a.size(), 9u + 36u);
  EXPECT_EQ(a.substr(0, 9), "Boundary-");
  for (std::size_t i = 9; i < a.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at offsets 8, 13, 18 and 23 after the
    // prefix.
    const bool hyphen = i == 9 + 8 || i == 9 + 13 || i == 9 + 18 || i == 9 + 23;
    // isxdigit takes both cases, so the islower check is what demands capitals.
    EXPECT_TRUE(hyphen ? a[i] == '-' : std::isxdigit(a[i]) && !std::islower(a[i])) << a;
  }
}

TEST_F(UploadTest, IdentityHeaders) {
  struct Case {
    const char* what;
    std::optional<std::string> apiKey, bundleId, appName;
    AppIdentity identity;
    // nullopt means the header must be absent. A header that is not listed is not checked, as with
    // x-app-name in the second case.
    std::map<std::string, std::optional<std::string>> headers;
    std::optional<std::string> metadataBundleId;
  };
  // The app name is looked for in this order: configured name, display name, plain name, bundle
  // id. A non-empty key replaces the bundle id header but not the bundle_id in the metadata.
  const std::vector<Case> cases = {
      {"a key only",
       "k-1",
       std::nullopt,
       std::nullopt,
       {},
       {{"x-api-key", "k-1"}, {"x-bundle-id", std::nullopt}, {"x-app-name", std::nullopt}},
       std::nullopt},
      {"a key wins over a bundle id, which still goes into the metadata",
       "k-2",
       "com.b",
       "B",
       {},
       {{"x-api-key", "k-2"}, {"x-bundle-id", std::nullopt}},
       "com.b"},
      {"an empty key falls back to the bundle id",
       "",
       "com.b",
       "B",
       {},
       {{"x-api-key", std::nullopt}, {"x-bundle-id", "com.b"}, {"x-app-name", "B"}},
       "com.b"},
      {"configured name",
       std::nullopt,
       "com.b",
       "Named",
       AppIdentity{.displayName = "Shown"},
       {{"x-bundle-id", "com.b"}, {"x-app-name", "Named"}},
       "com.b"},
      {"display name of the identity",
       std::nullopt,
       "com.b",
       std::nullopt,
       AppIdentity{.displayName = "Shown", .name = "Plain"},
       {{"x-app-name", "Shown"}},
       "com.b"},
      {"name of the identity",
       std::nullopt,
       "com.b",
       std::nullopt,
       AppIdentity{.name = "Plain"},
       {{"x-app-name", "Plain"}},
       "com.b"},
      {"no name at all: the bundle id", std::nullopt, "com.b", std::nullopt, {}, {{"x-app-name", "com.b"}}, "com.b"},
      {"the identity's id",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       AppIdentity{.identifier = "org.app"},
       {{"x-bundle-id", "org.app"}, {"x-app-name", "org.app"}},
       "org.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's request, so that exactly one is expected below.
    server_->reset();
    ScopedAppIdentity identity(c.identity);
    Configuration conf = config();
    conf.apiKey = c.apiKey;
    conf.bundleId = c.bundleId;
    conf.appName = c.appName;
    send(conf);
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(requests[0].header(name), value) << name;
    const auto metadata = nlohmann::json::parse(requests[0].part("metadata")->data);
    if (c.metadataBundleId) {
      EXPECT_EQ(metadata.at("bundle_id"), *c.metadataBundleId);
    } else {
      EXPECT_FALSE(metadata.contains("bundle_id"));
    }
  }
}

TEST_F(UploadTest, NoIdentitySendsNothing) {
  ScopedAppIdentity identity(AppIdentity{.identifier = "org.app"});
  Configuration emptyId = config();
  emptyId.bundleId = "";  // configured empty: the identity's id is not used
  Configuration none = config();
  none.bundleId.reset();
  // In the first case the identity does have an id, which must not stand in for the empty
  // configured one. In the second the inner identity hides the outer one, so there is no id at
  // all.
  for (const auto& [what, conf, setIdentity] :
       {std::tuple{"empty configured id", emptyId, true}, std::tuple{"no id anywhere", none, false}}) {
    SCOPED_TRACE(what);
    ScopedAppIdentity inner(setIdentity ? AppIdentity{.identifier = "org.app"} : AppIdentity{});
    try {
      send(conf);
      ADD_FAILURE() << "no error";
    } catch (const LogCollectorError& e) {
      EXPECT_EQ(e.kind(), LogCollectorError::Kind::missingIdentity);
      EXPECT_STREQ(e.what(), "LogCollector could not determine a bundle id or API key for this app.");
    }
  }
  // The error comes before anything is sent, in both cases.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UploadTest, MetadataThatIsNotTextIsSentAsAnEmptyObject) {
  // The bytes FF and FE never occur in UTF-8, so the value cannot be written as JSON. The whole
  // object is given up, bundle_id included, but the report still goes out.
  send(config(), {}, {}, {{"bad", "\xff\xfe"}});
  EXPECT_EQ(server_->requests().at(0).part("metadata")->data, "{}");
}

TEST_F(UploadTest, SuccessfulReplies) {
  struct Case {
    int status;
    std::string body;
    std::string id;
    Clock::time_point createdAt;
  };
  const Clock::time_point handled = kOccurred;  // the injected clock
  const auto may1 = 2024y / May / 1;
  // 11:15:02.5 at +02:00 is 09:15:02.5 UTC, hence 2500ms. An unreadable date, or one that does not
  // exist such as 30 February, does not fail the upload: createdAt falls back to the clock.
  const std::vector<Case> cases = {
      {201, R"({"id":"r-201","created_at":"2024-05-01T09:15:02.345Z"})", "r-201", at(may1, 9h + 15min + 2s + 345ms)},
      {200, R"({"id":"r-200","created_at":"2024-05-01T09:15:02Z","extra":1})", "r-200", at(may1, 9h + 15min + 2s)},
      {200, R"({"id":"r-off","created_at":"2024-05-01T11:15:02.5+02:00"})", "r-off", at(may1, 9h + 15min + 2500ms)},
      {202, R"({"id":"r-bad","created_at":"yesterday"})", "r-bad", handled},
      {200, R"({"id":"r-day","created_at":"2024-02-30T00:00:00Z"})", "r-day", handled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->setReply(c.status, c.body, {{"Content-Type", "application/json"}});
    const auto result = send(config());
    EXPECT_EQ(result.id, c.id);
    EXPECT_EQ(result.createdAt, c.createdAt);
  }
}

TEST_F(UploadTest, FailedReplies) {
  struct Case {
    int status;
    std::string body;
    std::string caseForm;
    // Empty when the text is not checked.
    std::string description;
  };
  // An error status carries the reply's body, or an empty one when the bytes are not UTF-8. A
  // success status with an unusable body fails too, and the error names the key at fault; the path
  // is empty when the top level is not an object.
  const std::vector<Case> cases = {
      {404, "no such thing", R"(server(status: 404, body: "no such thing"))",
       "LogCollector backend error (404): no such thing"},
      {503, "", R"(server(status: 503, body: ""))", "LogCollector backend error (503): "},
      {500, "\xff\xfe not text", R"(server(status: 500, body: ""))", "LogCollector backend error (500): "},
      {200, "<html>ok</html>", R"(dataCorrupted("not JSON"))", ""},
      {200, "[1,2]", R"(typeMismatch(""))", ""},
      {201, R"({"created_at":"2024-05-01T09:15:02Z"})", R"(keyNotFound("id"))", ""},
      {201, R"({"id":7,"created_at":"2024-05-01T09:15:02Z"})", R"(typeMismatch("id"))", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_->setReply(c.status, c.body);
    try {
      send(config());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.caseForm(), c.caseForm);
      if (!c.description.empty()) {
        EXPECT_EQ(e.description(), c.description);
      }
    }
  }
}

TEST_F(UploadTest, EndpointsAndRedirects) {
  // An endpoint's own path comes before "v1/bugs".
  for (const std::string path : {"/api", "/api/"}) {
    server_->reset();
    Configuration c = config();
    c.endpoint = server_->url(path);
    send(c);
    EXPECT_EQ(server_->requests().at(0).path, "/api/v1/bugs") << path;
  }
  // A redirect that keeps the method sends the whole body again.
  server_->reset();
  // The redirect is set for /v1/bugs alone; /moved gets the server's usual reply, with the id
  // report-1.
  server_->setReply(307, "", {{"Location", "/moved"}}, "/v1/bugs");
  EXPECT_EQ(send(config(), {{"f.txt", "text/plain", bytesOf("abc")}}).id, "report-1");
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].raw, requests[0].raw);
}

// A report sent to an https endpoint that redirects to plain http goes no
// further, whether the redirect keeps the method (and the body) or not.
TEST_F(UploadTest, AnHttpsEndpointIsNeverFollowedToPlainHttp) {
  using support::testing::loopback_web_server;
  // Atomic because the server's handler may read it on another thread while the loop below changes
  // it.
  std::atomic<int> status = 307;
  loopback_web_server secure(loopback_web_server::scheme::https, [&](const support::testing::web_request&) {
    return loopback_web_server::redirect(status, server_->url("/v1/bugs"));
  });
  ScopedEnvironment env;
  // Lets libcurl accept the test server's certificate. Without it the connection would fail before
  // any redirect is seen, and the error text would differ.
  env.set("CURL_CA_BUNDLE", secure.ca_bundle().string());
  Configuration c = config();
  c.endpoint = secure.base_url();
  // 307 and 308 repeat the POST with its body, while libcurl by default follows a 302 with a GET;
  // all three must stop at the https server.
  for (const int s : {307, 308, 302}) {
    SCOPED_TRACE(s);
    status = s;
    try {
      send(c, {{"f.txt", "text/plain", bytesOf("attached")}}, bytesOf("log line"));
      ADD_FAILURE() << "posted over plain http";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.description(), "The https address " + secure.base_url() +
                                     "/v1/bugs was redirected to the plain http address " + server_->url("/v1/bugs") +
                                     ", which is not followed.");
    }
  }
  EXPECT_TRUE(server_->requests().empty());
  // The report itself went to the https endpoint each time.
  const auto received = secure.requests();
  // One request for each of the three statuses.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[0].body.find("log line"), std::string::npos);
}

TEST_F(UploadTest, ProxiesComeFromTheEnvironment) {
  ScopedEnvironment env;
  // In lower case because libcurl ignores HTTP_PROXY in capitals.
  env.set("http_proxy", server_->url());
  // Either spelling could exempt the host from the proxy, so both are removed.
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  Configuration c = config();
  c.endpoint = "http://bugs.example.invalid/api";  // reachable only through the proxy
  EXPECT_EQ(send(c).id, "report-1");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A plain http request through a proxy names the whole address in its request line, so that is
  // what the server records as the path.
  EXPECT_EQ(requests[0].path, "http://bugs.example.invalid/api/v1/bugs");
  EXPECT_EQ(requests[0].part("title")->data, "T");
}

TEST_F(UploadTest, TransportFailuresCarryLibcurlsMessage) {
  struct Case {
    std::string what;
    std::string endpoint;
    std::string redirect;  // the server's Location, when not empty
  };
  // The first two fail at the endpoint itself. The other two reach the server and fail on where it
  // sends them, since a redirect may not leave http for file or ftp.
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closedPort()), ""},
      {"not http", "file:///etc", ""},
      {"redirect to another scheme", server_->url(), "file:///etc/passwd"},
      {"redirect to ftp", server_->url(), "ftp://127.0.0.1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    if (!c.redirect.empty()) server_->setReply(302, "", {{"Location", c.redirect}});
    Configuration conf = config();
    conf.endpoint = c.endpoint;
    try {
      send(conf);
      ADD_FAILURE() << "no error";
    } catch (const TransportError& e) {
      // Just a non-zero code and some message are asked for, so the test does not hang on
      // libcurl's wording.
      EXPECT_NE(e.curlCode(), 0);
      EXPECT_FALSE(e.description().empty());
      // rfind from position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(e.caseForm().rfind("transport(code: ", 0), 0u) << e.caseForm();
    }
  }
}

// Sends one report twice, with the uploader and with the curl command, and compares what the
// server parsed from each.
TEST_F(UploadTest, SameFieldsAsCurlForm) {
  const auto curlFound = runCommand({"curl", "--version"});
  if (!curlFound || curlFound->exitCode != 0) GTEST_SKIP() << "the curl command is missing";
  const fs::path dir = fs::temp_directory_path() / ("logcollector-curl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The explicit length 6 keeps the NUL and the byte after it; without it the string would stop
  // after PNG.
  const std::vector<AttachmentData> files = {{"screen shot.png", "image/png", bytesOf(std::string("\x89PNG\0\1", 6))},
                                             {"trace.json", "application/json", bytesOf(R"({"a":[1,2]})")}};
  const Bytes logs = bytesOf("=== LogCollector report ===\nline é\n");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before curl reads them.
  for (const auto& f : files)
    std::ofstream(dir / f.filename, std::ios::binary) << std::string(f.bytes.begin(), f.bytes.end());
  std::ofstream(dir / "logs.txt", std::ios::binary) << std::string(logs.begin(), logs.end());

  ScopedAppIdentity identity(AppIdentity{.identifier = "org.app", .version = "0.1.0"});
  Configuration c = config();
  c.reporter = "someone";
  BugUploader::upload(c, "Crash on start", "steps\r\nand more", logs, files, {{"k", "v"}}, fixed());

  const std::string metadata = R"({"bundle_id":"com.example.reporter","k":"v"})";
  // --noproxy "*" keeps proxies in the environment out of the way, and the empty "Expect:" stops
  // curl from adding that header.
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "--noproxy", "*", "-H", "Expect:"};
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"title", "Crash on start"},
                                                        {"description", "steps\r\nand more"},
                                                        {"reporter", "someone"},
                                                        {"app_version", "0.1.0"},
                                                        {"os_version", osVersionString()},
                                                        {"device_model", deviceModel()},
                                                        {"occurred_at", "2024-05-01T09:15:02.345Z"},
                                                        {"metadata", metadata}}) {
    // --form-string takes the value literally, whereas -F gives meaning to a leading @ or < and to
    // ";type=".
    argv.insert(argv.end(), {"--form-string", name + "=" + value});
  }
  // The @ makes curl send the file as an upload, with the last part of its path as the filename.
  argv.insert(argv.end(), {"-F", "logs=@" + (dir / "logs.txt").string() + ";type=text/plain"});
  for (const auto& f : files) {
    argv.insert(argv.end(), {"-F", "attachments=@" + (dir / f.filename).string() + ";type=" + f.contentType});
  }
  // curl posts to the address as given, so the path that the uploader adds by itself is written
  // out here.
  argv.push_back(server_->url("/v1/bugs"));
  const auto curl = runCommand(argv);
  ASSERT_TRUE(curl && curl->exitCode == 0);
  fs::remove_all(dir);

  const auto requests = server_->requests();
  // upload() returns only once it has the reply, so its request comes first and curl's second.
  ASSERT_EQ(requests.size(), 2u);
  const auto& ours = requests[0];
  const auto& theirs = requests[1];
  EXPECT_EQ(ours.parseError, "");
  EXPECT_EQ(theirs.parseError, "");
  // Parts are compared instead of raw bodies, as curl picks a boundary of its own.
  ASSERT_EQ(ours.parts.size(), theirs.parts.size());
  for (std::size_t i = 0; i < ours.parts.size(); ++i) {
    SCOPED_TRACE(theirs.parts[i].name);
    EXPECT_EQ(ours.parts[i].name, theirs.parts[i].name);
    EXPECT_EQ(ours.parts[i].filename, theirs.parts[i].filename);
    EXPECT_EQ(ours.parts[i].contentType, theirs.parts[i].contentType);
    EXPECT_EQ(ours.parts[i].data, theirs.parts[i].data);
  }
  // The announced length must match the bytes received.
  EXPECT_EQ(ours.headers.at("content-length"), std::to_string(ours.raw.size()));
}

TEST(AttachmentContentType, ByLowerCasedExtension) {
  // Extensions come without the dot and in any case. An unknown one and an empty one both give the
  // general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "image/png"},
      {"JPEG", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"Gif", "image/gif"},
      {"heic", "image/heic"},
      {"webp", "image/webp"},
      {"MOV", "video/quicktime"},
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"JSON", "application/json"},
      {"csv", "text/csv"},
      {"zip", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(attachmentContentType(extension), type) << extension;
}
