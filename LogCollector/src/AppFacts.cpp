/*
 * Answers each question about the app or the machine with a value or a fallback. The app's half is
 * one record behind one mutex: setAppIdentity() replaces it whole and the getters copy it through
 * appIdentity(), so two getters called in a row may see different records. The machine's half
 * stores nothing: each call asks the system again, trying its sources in order of preference.
 */
#include "logcollector/AppFacts.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "support/whole_file.hpp"

namespace logcollector {
namespace {

std::mutex& identityMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold identityMutex() for as long as it uses the reference.
AppIdentity& identityRecord() {
  static AppIdentity identity;
  return identity;
}

// /etc/machine-info and the model files hold a line or two; a file far larger
// (or a pipe, a device put in their place) is not read.
constexpr std::uint64_t kMaxFactFileBytes = 64 << 10;

// A read that fails gives nothing, so callers simply go on to their next source.
std::optional<std::string> readWholeFile(const char* path) {
  support::whole_file read = support::read_whole_file(path, kMaxFactFileBytes);
  if (!read) return std::nullopt;
  return std::move(read.bytes);
}

std::string trimmedAscii(std::string text) {
  // The cast matters for UTF-8 bytes: std::isspace is undefined for negative char values.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) || c == '\0'; };
  std::size_t end = text.size();
  while (end > 0 && blank(text[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && blank(text[begin])) ++begin;
  return text.substr(begin, end - begin);
}

// A value of an environment-style file: unquoted, 'single' or "double"
// quoted with backslash escapes.
std::string unquotedValue(std::string_view value) {
  // Between single quotes a backslash is an ordinary character, so the text is returned before the
  // escape loop.
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Skips the backslash and keeps the character after it: a\"b becomes a"b. A lone backslash at
    // the end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::optional<std::string> prettyHostName() {
  auto text = readWholeFile("/etc/machine-info");
  if (!text) return std::nullopt;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    // After a last line without a line break this lies past the end of the text, which ends the
    // loop.
    at = end + 1;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (line.substr(0, key.size()) == key) {
      // The inner trim brings the closing quote to the end, where unquotedValue() looks for it;
      // the outer one removes blanks that stood inside the quotes. A value left empty does not end
      // the search.
      std::string value = trimmedAscii(unquotedValue(trimmedAscii(std::string(line.substr(key.size())))));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

void setAppIdentity(AppIdentity identity) {
  std::lock_guard guard(identityMutex());
  identityRecord() = std::move(identity);
}

AppIdentity appIdentity() {
  std::lock_guard guard(identityMutex());
  return identityRecord();
}

std::optional<std::string> appIdentifier() { return appIdentity().identifier; }

std::optional<std::string> appDisplayName() {
  AppIdentity identity = appIdentity();
  // A displayName that is set but empty still wins over name.
  return identity.displayName ? identity.displayName : identity.name;
}

std::optional<std::string> appVersion() { return appIdentity().version; }

std::optional<std::string> buildNumber() { return appIdentity().build; }

std::string osVersionString() {
  utsname names{};
  // Numbers that are not found stay 0: "6.8-rc1" gives 6 and 8, stops at the hyphen and ends as
  // "Linux 6.8.0". A failed uname gives "Linux 0.0.0".
  int numbers[3] = {0, 0, 0};
  if (::uname(&names) == 0) {
    // "6.1.0-18-amd64", "5.15.0", "6.8-rc1": up to three leading numbers.
    const char* p = names.release;
    for (int i = 0; i < 3; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(*p))) break;
      // strtol also moves p past the digits, to the character that decides whether another number
      // follows.
      long value = std::strtol(p, const_cast<char**>(&p), 10);
      numbers[i] = value > INT_MAX ? INT_MAX : static_cast<int>(value);
      if (*p != '.') break;
      ++p;
    }
  }
  return "Linux " + std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." + std::to_string(numbers[2]);
}

std::string deviceModel() {
  for (const char* path :
       {"/proc/device-tree/model", "/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
    if (auto text = readWholeFile(path)) {
      // The device-tree text ends with a zero byte.
      std::string model = trimmedAscii(text->substr(0, text->find('\0')));
      if (!model.empty()) return model;
    }
  }
  return "unknown";
}

std::optional<std::string> hostName() {
  if (auto pretty = prettyHostName()) return pretty;
  // One byte more than gethostname may fill, so the zeroed last byte ends the name even if it was
  // cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return std::string(name);
  return std::nullopt;
}

std::string localeIdentifier() {
  std::string value;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(variable);
    // A variable set to empty text counts as unset, and the next one is tried.
    if (v && *v) {
      value = v;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]
  value = value.substr(0, value.find_first_of(".@"));
  // Compared after the cut, so "C.UTF-8" counts as "C" too.
  if (value.empty() || value == "C" || value == "POSIX") return "en_US_POSIX";
  return value;
}

}  // namespace logcollector
