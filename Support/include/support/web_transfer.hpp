// What every HTTP client of the system holds to, whichever library sends the
// request: a transfer that starts at an https address is never followed to a
// plain http one, addresses are shown without what may grant access, and a CA
// bundle the person named in the environment is the one trusted.
//
// Pure functions of their arguments (and of the environment, where said); any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support::web {

// Whether the address's scheme is https, or http, compared without case.
bool is_https(std::string_view address);
bool is_plain_http(std::string_view address);

// The schemes a transfer that starts at `start` may be redirected to, in the
// form libcurl's redirect protocol list takes: "https" after an https start,
// "http,https" after any other.
const char* redirect_schemes(std::string_view start);

// Whether reaching `reached` from `start` leaves https for plain http.
bool is_downgrade(std::string_view start, std::string_view reached);

// The address without its user name, password, query and fragment: what may
// be shown in an error or a log line.
std::string shown_address(std::string_view address);

// The error text of a redirect from the https address `from` to the plain
// http address `to` that was not followed.
std::string downgrade_refused(std::string_view from, std::string_view to);

// The CA bundle to trust instead of the system's: the file named by
// CURL_CA_BUNDLE, else by SSL_CERT_FILE; none when neither is set or empty.
std::optional<std::string> ca_bundle_from_environment();

}  // namespace support::web
