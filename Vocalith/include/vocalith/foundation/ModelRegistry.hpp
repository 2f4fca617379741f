// Which model hub the package talks to, the hub addresses built from a
// repository and a path, and the HTTP proxies taken from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

// One proxy for one request scheme ("HTTPS" or "HTTP"): a host and a port.
struct ProxyEndpoint {
  std::string scheme;
  std::string host;  // an IPv6 address without brackets
  int port = 0;

  // The address an HTTP client is given for this proxy ("http://host:port").
  std::string address() const;
  bool operator==(const ProxyEndpoint&) const = default;
};

// The proxies of the hub's HTTP client; at least one is present.
struct ProxyConfiguration {
  std::optional<ProxyEndpoint> https;  // for https:// requests
  std::optional<ProxyEndpoint> http;   // for http:// requests
  bool operator==(const ProxyConfiguration&) const = default;
};

class ModelRegistry {
 public:
  enum class ErrorKind { invalidURL };
  class Error : public vocalith::ErrorInfo<Error, ErrorKind> {
   public:
    static Error invalidURL(std::string text) {
      return make(Kind::invalidURL, [&](Error& e) { e.text_ = std::move(text); });
    }

    // The complete text that failed to parse.
    const std::string& text() const { return text_; }
    std::string describe() const { return "Invalid URL construction: " + text_; }

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    std::string text_;
  };

  // The hub used when neither the override nor the environment names one.
  static constexpr std::string_view defaultBaseURL = "https://huggingface.co";

  // The override when set, else $REGISTRY_URL, else $MODEL_REGISTRY_URL (a
  // variable counts when present, even empty), else the default. The
  // environment is read anew on every call.
  static std::string baseURL();
  // Sets the override for the rest of the process (meant for start-up).
  static void setBaseURL(std::string url);

  // The builders join their texts exactly as given (nothing escaped, no
  // slashes added or removed) and throw Error::invalidURL when the result
  // does not parse as a URL.
  static std::string apiModelsURL(std::string_view repo, std::string_view path);    // base/api/models/repo/path
  static std::string apiDatasetsURL(std::string_view repo, std::string_view path);  // base/api/datasets/repo/path
  static std::string modelFileURL(std::string_view repo, std::string_view path);    // base/repo/resolve/main/path
  static std::string datasetFileURL(std::string_view repo,
                                    std::string_view path);  // base/datasets/repo/resolve/main/path
  // base/datasets/repo/resolve/main, not parsed.
  static std::string datasetResolveBase(std::string_view repo);

  // The proxies named by $https_proxy and $http_proxy (lower case only), or
  // none. A value without a host or an explicit port is logged and skipped.
  static std::optional<ProxyConfiguration> proxyConfiguration();
};

}  // namespace vocalith
