/*
 * Builds the registry's download and API addresses and reads the proxy settings from the
 * environment. The base address is looked up anew for every URL: the value set by setBaseURL()
 * first, then two environment variables, then the built-in default. That override is the only
 * changeable shared state and is reached under its mutex.
 */
#include "vocalith/foundation/ModelRegistry.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

const AppLogger& logger() {
  static const AppLogger instance(LogCategory::modelRegistry);
  return instance;
}

std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& overrideStorage() {
  static std::optional<std::string> value;
  return value;
}

// A variable that is set but empty gives an empty string, not none.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// The parsed URL, or none when the text is not an absolute URL with a host.
CurlUrl parse(const std::string& text) {
  CurlUrl url(curl_url());
  if (!url) return nullptr;
  // The flag lets curl accept schemes it has no handler for, so only the form of the address is
  // judged. No default scheme is allowed for, so "example.org/x" is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  // curl allocated the text, so it must go back through curl_free, after the copy is made.
  curl_free(value);
  return out;
}

std::string checked(std::string text) {
  if (!parse(text)) throw ModelRegistry::Error::invalidURL(std::move(text));
  return text;
}

std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

// The scheme names the requests the proxy serves, not how the proxy is reached. The port must be
// written out: without one, curl reports no port and the proxy is ignored with a warning.
std::optional<ProxyEndpoint> proxyFor(const std::string& value, std::string_view scheme) {
  const CurlUrl url = parse(value);
  std::optional<std::string> host = url ? part(url.get(), CURLUPART_HOST) : std::nullopt;
  const std::optional<std::string> port = url ? part(url.get(), CURLUPART_PORT) : std::nullopt;
  if (!host || host->empty() || !port) {
    logger().log(AppLogger::Level::warning, "Invalid " + std::string(scheme) + " proxy URL: " + value);
    return std::nullopt;
  }
  if (scheme != "HTTPS" && scheme != "HTTP") return std::nullopt;
  // Stores an IPv6 host bare, "[::1]" as "::1", because address() puts the brackets back.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  ProxyEndpoint endpoint{std::string(scheme), *host, std::atoi(port->c_str())};
  logger().log(AppLogger::Level::info,
               "Configured " + endpoint.scheme + " proxy: " + endpoint.host + ":" + std::to_string(endpoint.port));
  return endpoint;
}

}  // namespace

std::string ProxyEndpoint::address() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(overrideMutex());
    if (overrideStorage()) return *overrideStorage();
  }
  if (auto value = environment("REGISTRY_URL")) return *value;
  if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
  return std::string(defaultBaseURL);
}

// The base should not end in a slash, since the paths appended to it begin with one. Once set, it
// hides the environment variables.
void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(overrideMutex());
  overrideStorage() = std::move(url);
}

std::string ModelRegistry::apiModelsURL(std::string_view repo, std::string_view path) {
  return checked(join({baseURL(), "/api/models/", repo, "/", path}));
}

std::string ModelRegistry::apiDatasetsURL(std::string_view repo, std::string_view path) {
  return checked(join({baseURL(), "/api/datasets/", repo, "/", path}));
}

std::string ModelRegistry::modelFileURL(std::string_view repo, std::string_view path) {
  return checked(join({baseURL(), "/", repo, "/resolve/main/", path}));
}

std::string ModelRegistry::datasetFileURL(std::string_view repo, std::string_view path) {
  return checked(join({baseURL(), "/datasets/", repo, "/resolve/main/", path}));
}

// Has no trailing slash and is not checked, so unlike its neighbours it does not throw invalidURL.
std::string ModelRegistry::datasetResolveBase(std::string_view repo) {
  return join({baseURL(), "/datasets/", repo, "/resolve/main"});
}

// The two variables are read independently: an unusable value for one leaves the other in force.
std::optional<ProxyConfiguration> ModelRegistry::proxyConfiguration() {
  ProxyConfiguration config;
  if (auto value = environment("https_proxy")) config.https = proxyFor(*value, "HTTPS");
  if (auto value = environment("http_proxy")) config.http = proxyFor(*value, "HTTP");
  if (!config.https && !config.http) return std::nullopt;
  return config;
}

}  // namespace vocalith
