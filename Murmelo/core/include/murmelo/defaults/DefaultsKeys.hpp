// The settings keys of the app, as stored in the user's defaults.
#pragma once

namespace murmelo::defaults_keys {

inline constexpr const char* kUseTingHandleTrigger = "Murmelo.AudioInput.UseTingHandleTrigger";
inline constexpr const char* kUseTingAdapter = "Murmelo.AudioInput.UseTingAdapter";
inline constexpr const char* kSelectedDeviceUID = "Murmelo.AudioInput.SelectedDeviceUID";
inline constexpr const char* kSelectedDeviceName = "Murmelo.AudioInput.SelectedDeviceName";
inline constexpr const char* kGlossaryEntries = "Murmelo.Glossary.Entries";
inline constexpr const char* kGlossaryServicesBannerDismissed = "Murmelo.Glossary.ServicesBannerDismissed";
inline constexpr const char* kUpdateChannel = "UpdateChannel";
inline constexpr const char* kPromptModeGroups = "Murmelo.PromptMode.Groups";
inline constexpr const char* kPromptModeSeededDefaults = "Murmelo.PromptMode.SeededDefaults";
inline constexpr const char* kCachedClaudePath = "PromptMode.cachedClaudePath";
// Set once the autostart entry has been written (or found there first): from
// then on the app never makes it again.
inline constexpr const char* kLoginItemRegistered = "Murmelo.LoginItem.Registered";
// The autostart entry's text as the app last wrote it, while the entry is
// still that text: the app's own, which follows the arguments of each start.
inline constexpr const char* kLoginItemWritten = "Murmelo.LoginItem.Written";

}  // namespace murmelo::defaults_keys
