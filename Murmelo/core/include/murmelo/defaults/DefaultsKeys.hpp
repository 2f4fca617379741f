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
// Set once the autostart entry has been written: from then on it is the person's.
inline constexpr const char* kLoginItemRegistered = "Murmelo.LoginItem.Registered";

}  // namespace murmelo::defaults_keys
