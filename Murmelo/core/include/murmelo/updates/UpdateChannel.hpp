// The update channels the user chooses from, and the rules that turn the
// stored choice into the channels the updater may offer.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace murmelo {

class AppInfo;
class UserDefaults;

class UpdateChannel {
 public:
  enum Value { release, beta, alpha };

  constexpr UpdateChannel(Value value) : value_(value) {}  // NOLINT: reads like the enumeration
  constexpr operator Value() const { return value_; }      // NOLINT

  static const std::array<UpdateChannel, 3> allCases;  // release, beta, alpha
  // Exactly "release", "beta" or "alpha".
  static std::optional<UpdateChannel> fromRaw(std::string_view raw);
  // The choice stored under "UpdateChannel"; absent or unknown is release.
  static UpdateChannel stored(const UserDefaults& defaults);
  // Lower-cased, "-alpha" anywhere is alpha, else "-beta" is beta, else release.
  static UpdateChannel ofVersion(std::string_view version);
  // The running build's channel, from its short version.
  static UpdateChannel running(const AppInfo& info);

  std::string_view rawValue() const;
  std::string_view title() const;
  std::string_view description() const;

 private:
  Value value_;
};

// The channel names the updater may offer besides items without a channel:
// none for release, "beta" for beta, "beta" and "alpha" for alpha.
std::set<std::string> allowedChannels(UpdateChannel stored);

// The updater's delegate: the allowed channels, read afresh from the user's
// defaults on every call. Main thread only.
class UpdaterDelegate {
 public:
  explicit UpdaterDelegate(const UserDefaults& defaults) : defaults_(defaults) {}
  std::set<std::string> allowedChannelsForUpdater() const;

 private:
  const UserDefaults& defaults_;
};

// The warning of the Updates pane when the selected channel (its raw value;
// an unknown one counts as release) is below the running build's channel,
// naming the updater; none otherwise.
std::optional<std::string> downgradeNotice(UpdateChannel running, std::string_view selectedRaw,
                                           std::string_view updaterName);

}  // namespace murmelo
