// Facts about the reporting app and the machine, for the report header and
// the upload's fields and identity headers. The app's facts come from an
// identity record that the app sets once at start-up; the machine's are read
// from the system. Every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace logcollector {

struct AppIdentity {
  std::optional<std::string> identifier;   // the desktop-file id
  std::optional<std::string> displayName;  // preferred over `name`
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> build;
};

// A process that sets none has no identifier: its header says "unknown",
// and its uploads need a configured bundle id or API key.
void setAppIdentity(AppIdentity identity);
AppIdentity appIdentity();

std::optional<std::string> appIdentifier();
std::optional<std::string> appDisplayName();  // displayName, else name
std::optional<std::string> appVersion();
std::optional<std::string> buildNumber();

// "Linux " and the first three numbers of the kernel release, e.g. "Linux 6.1.0".
std::string osVersionString();
// The device-tree model, else the firmware's product name, else "unknown".
std::string deviceModel();
// The pretty name from /etc/machine-info, else the host name, else nothing.
std::optional<std::string> hostName();
// From LC_ALL, LC_MESSAGES or LANG without codeset or modifier ("de_DE");
// C, POSIX or nothing set give "en_US_POSIX".
std::string localeIdentifier();

}  // namespace logcollector
