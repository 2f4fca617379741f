/*
 * Judges web addresses by their scheme, words them for messages and finds a CA bundle named in the
 * environment. It works on text alone: a redirect counts as a downgrade when it leads from https
 * to http, and addresses in the refusal text go through shown_address first.
 */
#include "support/web_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace support::web {
namespace {

// `scheme` must be given in lower case, as just the address is lowered. The separator has to
// follow at once, so an https address does not pass for http.
bool has_scheme(std::string_view address, std::string_view scheme) {
  const std::string_view separator = "://";
  if (address.size() < scheme.size() + separator.size()) return false;
  if (address.substr(scheme.size(), separator.size()) != separator) return false;
  return std::equal(scheme.begin(), scheme.end(), address.begin(),
                    [](char wanted, char c) { return wanted == std::tolower(static_cast<unsigned char>(c)); });
}

}  // namespace

bool is_https(std::string_view address) { return has_scheme(address, "https"); }

bool is_plain_http(std::string_view address) { return has_scheme(address, "http"); }

const char* redirect_schemes(std::string_view start) { return is_https(start) ? "https" : "http,https"; }

bool is_downgrade(std::string_view start, std::string_view reached) {
  return is_https(start) && is_plain_http(reached);
}

std::string shown_address(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  std::size_t authority = 0;
  if (scheme_end != std::string_view::npos) authority = scheme_end + 3;
  std::string_view rest = address.substr(authority);
  // The query and the fragment may carry a signature or a token.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string shown(address.substr(0, authority));
  if (scheme_end != std::string_view::npos) {
    // The search for "@" stops at the first slash, so one in the path stays. The last "@" before
    // it counts, as a password may hold one: "u:p@w@host/a@b" is shown as "host/a@b".
    const std::size_t host_end = std::min(rest.find('/'), rest.size());
    const std::size_t at = rest.substr(0, host_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  shown.append(rest);
  return shown;
}

std::string downgrade_refused(std::string_view from, std::string_view to) {
  return "The https address " + shown_address(from) + " was redirected to the plain http address " + shown_address(to) +
         ", which is not followed.";
}

std::optional<std::string> ca_bundle_from_environment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    // The first variable with a value wins; one set to nothing counts as unset.
    if (value && *value) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace support::web
