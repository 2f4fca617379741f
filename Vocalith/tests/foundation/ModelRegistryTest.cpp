/*
 * Checks how the registry picks its base address and its proxies from environment variables, how
 * it joins addresses, and where the model and cache folders are placed. Each test sets the
 * variables it needs through a scope object, calls the static functions and compares what they
 * return. The scope object puts the old values back, so one test's settings do not reach the next.
 * The base address override is different: it is process-wide state that no scope undoes, so its
 * test has to run after those that read the address from the environment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "unilog/Log.hpp"
#include "vocalith/foundation/MLModelConfigurationUtils.hpp"
#include "vocalith/foundation/ModelRegistry.hpp"

using vocalith::MLModelConfigurationUtils;
using vocalith::ModelRegistry;
using vocalith::ProxyConfiguration;
using vocalith::ProxyEndpoint;
using vocalith::Repo;

namespace {

// Sets (or, with nullptr, removes) environment variables for one scope.
class ScopedEnv {
 public:
  // The values are applied in list order, and each old value is saved just before its variable
  // changes. Declare the object with a name: an unnamed temporary would restore everything at the
  // end of its own statement.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      const char* old = std::getenv(name);
      // The text is copied into a string because the pointer from getenv may stop being valid once
      // setenv or unsetenv runs. nullopt records that the variable was absent, which is different
      // from present but empty.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Going backwards matters when a name is listed twice: the second entry saved the value set by
    // the first, so the oldest value must be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

// The five cases fix the precedence: REGISTRY_URL first, then MODEL_REGISTRY_URL, then the
// built-in default. Since all of them run in one process, a base address cached at the first read
// would fail from the second case on.
TEST(ModelRegistry, BaseAddressComesFromTheEnvironmentOnEveryRead) {
  const struct {
    const char* registry;
    const char* modelRegistry;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, "https://huggingface.co"},  // the public hub
      {"http://a.test", nullptr, "http://a.test"},
      {nullptr, "http://b.test", "http://b.test"},
      {"http://a.test", "http://b.test", "http://a.test"},
      {"", "http://b.test", ""},  // present though empty: it counts
  };
  for (const auto& c : cases) {
    // Both variables are named even when the case wants them absent, so a value from the
    // developer's shell cannot change the result.
    ScopedEnv env{{"REGISTRY_URL", c.registry}, {"MODEL_REGISTRY_URL", c.modelRegistry}};
    EXPECT_EQ(ModelRegistry::baseURL(), c.expected);
  }
}

// The pieces are joined without normalizing or escaping. A path that already holds %20 keeps it
// and does not become %2520, and a path that starts with a slash gives a double slash after the
// repository name.
TEST(ModelRegistry, AddressesJoinTheirPiecesVerbatim) {
  const std::string repo = "Vocalithlabs/parakeet-tdt-0.6b-v3-coreml";
  const struct {
    const char* base;
    // A function pointer lets one table drive the model, dataset, listing and file builders, which
    // share the same signature.
    std::string (*build)(std::string_view, std::string_view);
    const char* path;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:8080", ModelRegistry::apiModelsURL, "tree/main",
       "http://127.0.0.1:8080/api/models/" + repo + "/tree/main"},
      {"http://127.0.0.1:8080", ModelRegistry::apiModelsURL, "tree/main/160ms",
       "http://127.0.0.1:8080/api/models/" + repo + "/tree/main/160ms"},
      {"http://127.0.0.1:8080", ModelRegistry::apiDatasetsURL, "tree/main",
       "http://127.0.0.1:8080/api/datasets/" + repo + "/tree/main"},
      {"http://127.0.0.1:8080", ModelRegistry::modelFileURL, "Encoder.mlmodelc/coremldata.bin",
       "http://127.0.0.1:8080/" + repo + "/resolve/main/Encoder.mlmodelc/coremldata.bin"},
      {"http://127.0.0.1:8080", ModelRegistry::modelFileURL, "DIHARD%20II/ls_eend_dih2_step.json",
       "http://127.0.0.1:8080/" + repo + "/resolve/main/DIHARD%20II/ls_eend_dih2_step.json"},
      {"http://127.0.0.1:8080", ModelRegistry::datasetFileURL, "a/b.txt",
       "http://127.0.0.1:8080/datasets/" + repo + "/resolve/main/a/b.txt"},
      // A trailing slash on the base doubles the slash; nothing removes it.
      {"https://hub.test/", ModelRegistry::modelFileURL, "vocab.json",
       "https://hub.test//" + repo + "/resolve/main/vocab.json"},
      {"https://hub.test/", ModelRegistry::apiModelsURL, "/tree/main",
       "https://hub.test//api/models/" + repo + "//tree/main"},
  };
  for (const auto& c : cases) {
    // Setting REGISTRY_URL alone is enough, because it wins over MODEL_REGISTRY_URL whatever that
    // holds.
    ScopedEnv env{{"REGISTRY_URL", c.base}};
    EXPECT_EQ(c.build(repo, c.path), c.expected);
  }
  ScopedEnv env{{"REGISTRY_URL", "https://hub.test/"}};
  EXPECT_EQ(ModelRegistry::datasetResolveBase("o/r"), "https://hub.test//datasets/o/r/resolve/main");
}

// A base or path that gives an unparsable address must raise an error carrying the joined text.
// With an empty base, "o/r" and "vocab.json" give "/o/r/resolve/main/vocab.json", which has no
// scheme and host and is rejected.
TEST(ModelRegistry, TextsThatDoNotParseAreInvalidURLs) {
  const struct {
    const char* base;
    const char* path;
    std::string text;
  } cases[] = {
      {"http://127.0.0.1:8080", "DIHARD II/x.json", "http://127.0.0.1:8080/o/r/resolve/main/DIHARD II/x.json"},
      {"", "vocab.json", "/o/r/resolve/main/vocab.json"},
      {"not a hub", "vocab.json", "not a hub/o/r/resolve/main/vocab.json"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"REGISTRY_URL", c.base}};
    try {
      ModelRegistry::modelFileURL("o/r", c.path);
      // Reached only when the call above returns normally. Without it, a missing exception would
      // let the case pass with nothing checked.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ModelRegistry::Error& e) {
      EXPECT_EQ(e.kind(), ModelRegistry::Error::Kind::invalidURL);
      EXPECT_EQ(e.text(), c.text);
      EXPECT_EQ(e.description(), "Invalid URL construction: " + c.text);
      EXPECT_STREQ(e.what(), e.description().c_str());
    }
  }
  ScopedEnv env{{"REGISTRY_URL", ""}};
  EXPECT_EQ(ModelRegistry::datasetResolveBase("o/r"), "/datasets/o/r/resolve/main");  // never parsed
}

TEST(ModelRegistry, ProxiesFromTheLowerCaseVariables) {
  const auto https = [](const char* host, int port) { return ProxyEndpoint{"HTTPS", host, port}; };
  const auto http = [](const char* host, int port) { return ProxyEndpoint{"HTTP", host, port}; };
  const struct {
    const char* httpsProxy;
    const char* httpProxy;
    std::optional<ProxyConfiguration> expected;
    const char* warning;  // the standard-error line's message, when one is expected
  } cases[] = {
      {nullptr, nullptr, std::nullopt, nullptr},
      {"http://proxy.test:3128", nullptr, ProxyConfiguration{https("proxy.test", 3128), {}}, nullptr},
      {"https://user:pw@secure.test:8443", nullptr, ProxyConfiguration{https("secure.test", 8443), {}}, nullptr},
      {nullptr, "http://plain.test:80", ProxyConfiguration{{}, http("plain.test", 80)}, nullptr},
      {"http://a.test:1", "http://b.test:2", ProxyConfiguration{https("a.test", 1), http("b.test", 2)}, nullptr},
      {"http://[::1]:8080", nullptr, ProxyConfiguration{https("::1", 8080), {}}, nullptr},
      {"http://proxy.test", nullptr, std::nullopt, "Invalid HTTPS proxy URL: http://proxy.test"},
      {"proxy.test:3128", nullptr, std::nullopt, "Invalid HTTPS proxy URL: proxy.test:3128"},
      {"", "http://b.test:2", ProxyConfiguration{{}, http("b.test", 2)}, "Invalid HTTPS proxy URL: "},
      {nullptr, "garbage", std::nullopt, "Invalid HTTP proxy URL: garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.httpsProxy ? c.httpsProxy : "-") + " " + (c.httpProxy ? c.httpProxy : "-"));
    // The upper-case variables and all_proxy hold valid addresses as decoys. If the lookup read
    // one of them, the first case would return a proxy instead of nullopt.
    ScopedEnv env{{"https_proxy", c.httpsProxy},
                  {"http_proxy", c.httpProxy},
                  {"HTTPS_PROXY", "http://upper.test:9"},
                  {"HTTP_PROXY", "http://upper.test:9"},
                  {"all_proxy", "http://all.test:9"}};
    ::testing::internal::CaptureStderr();
    // The capture has to start before this call and end right after it, so that err holds just the
    // output of this one lookup.
    const std::optional<ProxyConfiguration> config = ModelRegistry::proxyConfiguration();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(config, c.expected);
    if (c.warning) {
      // A substring search is used so that whatever the logger writes before the level tag does
      // not matter, while the newline still fixes the end of the message.
      EXPECT_NE(err.find(std::string("[WARN] [Vocalith.ModelRegistry] ") + c.warning + "\n"), std::string::npos) << err;
    } else {
      // Accepted proxies are logged too, as the next test shows, but those messages must not reach
      // standard error.
      EXPECT_EQ(err, "");
    }
  }
}

TEST(ModelRegistry, ConfiguredProxiesAreLoggedAndGiveClientAddresses) {
  // The process id in the folder name keeps test processes that run at the same time from sharing
  // log files.
  const auto dir = std::filesystem::temp_directory_path() / ("registry-log-" + std::to_string(::getpid()));
  unilog::Config config;
  config.directory = dir;
  config.journal = false;
  unilog::configure(config);
  // Taken after the logger is configured and before the lookup, so entries from earlier tests in
  // this process are left out.
  const auto since = unilog::Clock::now();
  ScopedEnv env{{"https_proxy", "http://[::1]:8080"}, {"http_proxy", "http://proxy.test:3128"}};
  const auto proxies = ModelRegistry::proxyConfiguration();
  // This has to be an ASSERT: the lines below dereference both endpoints.
  ASSERT_TRUE(proxies && proxies->https && proxies->http);
  EXPECT_EQ(proxies->https->address(), "http://[::1]:8080");
  EXPECT_EQ(proxies->http->address(), "http://proxy.test:3128");
  std::vector<std::string> messages;
  for (const auto& e : unilog::readProcessEntries(since)) {
    if (e.category == "ModelRegistry") messages.push_back(e.message);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Configured HTTPS proxy: ::1:8080", "Configured HTTP proxy: proxy.test:3128"}));
  // The logger goes back to its default before the folder is deleted, so it is no longer set to
  // write there.
  unilog::configure(unilog::defaultConfig());
  std::filesystem::remove_all(dir);
}

TEST(MLModelConfigurationUtils, ModelsFolderBelowTheUserDataFolder) {
  {
    ScopedEnv env{{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/u"}};
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), "/data/home/Vocalith/Models");
    // The folder name of this repository contains a slash, so it adds two levels below Models.
    // Code that needs the shared folder of the variants takes parent_path, as checked below.
    const std::filesystem::path eou = MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetEou160);
    EXPECT_EQ(eou, "/data/home/Vocalith/Models/parakeet-eou-streaming/160ms");
    EXPECT_EQ(eou.parent_path().filename(), "parakeet-eou-streaming");
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeet),
              "/data/home/Vocalith/Models/parakeet-tdt-0.6b-v3");
  }
  // Unset, empty and relative values all fall back to the folders below HOME. The cast is needed
  // because a bare nullptr has another type than the string literals, and the list's element type
  // could not be deduced.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ScopedEnv env{{"XDG_DATA_HOME", xdg}, {"HOME", "/home/u"}, {"XDG_CACHE_HOME", xdg}};
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::kokoro),
              "/home/u/.local/share/Vocalith/Models/kokoro");
    EXPECT_EQ(MLModelConfigurationUtils::speechSynthesisCacheDirectory(), "/home/u/.cache/vocalith");
  }
  ScopedEnv env{{"XDG_CACHE_HOME", "/var/cache/u"}};
  EXPECT_EQ(MLModelConfigurationUtils::speechSynthesisCacheDirectory(), "/var/cache/u/vocalith");
}

// Last in this file: the override cannot be cleared again.
TEST(ModelRegistry, OverrideWinsOverTheEnvironmentForGood) {
  // Both variables are set to other addresses, so the override is shown to beat them. The plain
  // setenv further down is undone as well, because this object saved REGISTRY_URL before its first
  // change.
  ScopedEnv env{{"REGISTRY_URL", "http://a.test"}, {"MODEL_REGISTRY_URL", "http://b.test"}};
  ModelRegistry::setBaseURL("http://override.test:1");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://override.test:1");
  ::setenv("REGISTRY_URL", "http://c.test", 1);
  // Builders go through the override too, and a variable changed after it was set has no effect.
  EXPECT_EQ(ModelRegistry::modelFileURL("o/r", "f"), "http://override.test:1/o/r/resolve/main/f");
}
