#include "support/web_transfer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

TEST(WebTransferTest, OnlyAnHttpsStartIsHeldToHttps) {
  struct Case {
    const char* start;
    const char* schemes;
    const char* reached;
    bool downgrade;
  };
  const Case cases[] = {
      {"https://hub.example/a", "https", "http://cdn.example/a", true},
      {"HTTPS://hub.example/a", "https", "HTTP://cdn.example/a", true},
      {"https://hub.example/a", "https", "https://cdn.example/a", false},
      {"http://hub.example/a", "http,https", "http://cdn.example/a", false},
      {"http://hub.example/a", "http,https", "https://cdn.example/a", false},
      // Only the scheme counts, not a host or path that looks like one.
      {"https://http.example/a", "https", "https://http.example/http://", false},
      {"httpsx://hub.example/a", "http,https", "http://cdn.example/a", false},
      {"https:/hub.example/a", "http,https", "http://cdn.example/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.start) + " -> " + c.reached);
    EXPECT_STREQ(support::web::redirect_schemes(c.start), c.schemes);
    EXPECT_EQ(support::web::is_downgrade(c.start, c.reached), c.downgrade);
  }
}

TEST(WebTransferTest, ShownAddressesLoseWhatMayGrantAccess) {
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"https://hub.example/owner/repo/resolve/main/a.bin", "https://hub.example/owner/repo/resolve/main/a.bin"},
      {"https://user:secret@hub.example:8443/a", "https://hub.example:8443/a"},
      {"http://token@cdn.example", "http://cdn.example"},
      {"http://cdn.example/a.bin?X-Signature=abc&Expires=1#part", "http://cdn.example/a.bin"},
      {"http://cdn.example?token=abc", "http://cdn.example"},
      // An "@" in the path is no user name.
      {"https://hub.example/a@b/c", "https://hub.example/a@b/c"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(support::web::shown_address(c.address), c.shown) << c.address;

  EXPECT_EQ(support::web::downgrade_refused("https://u:p@hub.example/a?t=1", "http://cdn.example/a?sig=2"),
            "The https address https://hub.example/a was redirected to the plain http address "
            "http://cdn.example/a, which is not followed.");
}

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WebTransferTest, TheCaBundleComesFromCurlsVariableThenOpenSsls) {
  struct Case {
    const char* curl;
    const char* openssl;
    std::optional<std::string> bundle;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt}, {"", "", std::nullopt},        {"/a.pem", "/b.pem", "/a.pem"},
      {"", "/b.pem", "/b.pem"},         {nullptr, "/b.pem", "/b.pem"},
  };
  for (const Case& c : cases) {
    ScopedVariable curl("CURL_CA_BUNDLE", c.curl);
    ScopedVariable openssl("SSL_CERT_FILE", c.openssl);
    EXPECT_EQ(support::web::ca_bundle_from_environment(), c.bundle)
        << (c.curl ? c.curl : "unset") << " " << (c.openssl ? c.openssl : "unset");
  }
}

}  // namespace
