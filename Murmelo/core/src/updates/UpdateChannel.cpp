/*
 * Maps update channels to and from stored text, version strings and wording, and decides which
 * channels an updater may take builds from. The stored choice is read from the defaults on each
 * call of allowedChannelsForUpdater(), while the running build's channel is derived from its
 * version. downgradeNotice() compares a selected channel with the running one. Where a channel
 * must result, missing or unknown text ends as release.
 */
#include "murmelo/updates/UpdateChannel.hpp"

#include <algorithm>
#include <cctype>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/seams/AppInfo.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

const std::array<UpdateChannel, 3> UpdateChannel::allCases = {UpdateChannel::release, UpdateChannel::beta,
                                                              UpdateChannel::alpha};

// The match is exact, so "beta" is found and "Beta" gives nullopt. Only channels listed in
// allCases can be found, so a new one has to be added there too.
std::optional<UpdateChannel> UpdateChannel::fromRaw(std::string_view raw) {
  for (const UpdateChannel channel : allCases)
    if (channel.rawValue() == raw) return channel;
  return std::nullopt;
}

UpdateChannel UpdateChannel::stored(const UserDefaults& defaults) {
  const auto raw = defaults.stringValue(defaults_keys::kUpdateChannel);
  if (!raw) return release;
  return fromRaw(*raw).value_or(release);
}

// Looks for the marker with its hyphen, in any case: "1.2.0-Beta.3" is beta, but "1.2.0beta" is
// release. Alpha is tested first and wins if both markers occur.
UpdateChannel UpdateChannel::ofVersion(std::string_view version) {
  std::string lower(version);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("-alpha") != std::string::npos) return alpha;
  if (lower.find("-beta") != std::string::npos) return beta;
  return release;
}

UpdateChannel UpdateChannel::running(const AppInfo& info) { return ofVersion(info.shortVersion().value_or("")); }

// These strings are what fromRaw() matches; changing one would make a choice saved under the old
// text read as release.
std::string_view UpdateChannel::rawValue() const {
  switch (value_) {
    case release: return "release";
    case beta: return "beta";
    case alpha: return "alpha";
  }
  return {};
}

std::string_view UpdateChannel::title() const {
  switch (value_) {
    case release: return "Release";
    case beta: return "Beta";
    case alpha: return "Alpha";
  }
  return {};
}

std::string_view UpdateChannel::description() const {
  switch (value_) {
    case release: return "Stable builds only.";
    case beta: return "Polished pre-release builds. You'll also receive Release updates.";
    case alpha: return "Bleeding-edge builds. You'll also receive Beta and Release updates.";
  }
  return {};
}

// The sets build on each other, so alpha includes beta. Release is never named in them: an empty
// set stands for release alone.
std::set<std::string> allowedChannels(UpdateChannel stored) {
  switch (stored) {
    case UpdateChannel::release: return {};
    case UpdateChannel::beta: return {"beta"};
    case UpdateChannel::alpha: return {"beta", "alpha"};
  }
  return {};
}

std::set<std::string> UpdaterDelegate::allowedChannelsForUpdater() const {
  return allowedChannels(UpdateChannel::stored(defaults_));
}

std::optional<std::string> downgradeNotice(UpdateChannel running, std::string_view selectedRaw,
                                           std::string_view updaterName) {
  const UpdateChannel selected = UpdateChannel::fromRaw(selectedRaw).value_or(UpdateChannel::release);
  std::optional<UpdateChannel> target;
  // A notice is due only when the selected channel is more stable than the running build. Running
  // alpha with beta selected targets beta, and running beta with release selected targets release;
  // running beta with alpha selected leaves target empty.
  if (selected == UpdateChannel::beta && running == UpdateChannel::alpha) target = UpdateChannel::beta;
  if (selected == UpdateChannel::release && running != UpdateChannel::release) target = UpdateChannel::release;
  if (!target) return std::nullopt;
  std::string notice = "You're currently running a ";
  notice += running.title();
  notice += " build. You'll switch to ";
  notice += target->title();
  notice += " on the next ";
  notice += target->title();
  notice += " update \u2014 ";
  notice += updaterName;
  notice += " won't downgrade in place.";
  return notice;
}

}  // namespace murmelo
