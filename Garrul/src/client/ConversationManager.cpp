/*
 * Wraps the native conversation manager, either a mock or one that drives an executable, and hands
 * out its sessions as GarrulSession objects. The permission configuration given at construction is
 * kept here as the default for new sessions and turned into JSON at each creation. Resuming sends
 * only the session id, so the default plays no part there.
 */
#include "murmelo/garrul/ConversationManager.hpp"

#include "binding/Binding.hpp"

namespace murmelo::garrul {

ConversationManager::ConversationManager(const MockStorageDirectory& storage,
                                         std::optional<PermissionConfig> permissionConfig)
    : native_(binding::NativeConversationManager::mock(storage.path.string())),
      permissionConfig_(std::move(permissionConfig)) {}

ConversationManager::ConversationManager(const std::filesystem::path& storageDirectory,
                                         const ClaudeExecutable& executable,
                                         std::optional<PermissionConfig> permissionConfig)
    : native_(binding::NativeConversationManager::claude(storageDirectory.string(), executable.commandText())),
      permissionConfig_(std::move(permissionConfig)) {}

// Resolves the name through ClaudeExecutable::named and delegates, so native_ is built for an
// executable in one constructor only.
ConversationManager::ConversationManager(const std::filesystem::path& storageDirectory,
                                         const std::string& executableName,
                                         std::optional<PermissionConfig> permissionConfig)
    : ConversationManager(storageDirectory, ClaudeExecutable::named(executableName), std::move(permissionConfig)) {}

ConversationManager::~ConversationManager() = default;

// An empty argument selects the manager's configuration. If that is empty too, jsonString still
// runs, with an empty optional.
std::shared_ptr<GarrulSession> ConversationManager::createSession(
    std::string_view workingDirectory, const std::optional<PermissionConfig>& permissionConfig) {
  // The chosen configuration is used whole: fields are never merged with the manager's.
  const std::string json = PermissionConfig::jsonString(permissionConfig ? permissionConfig : permissionConfig_);
  return GarrulSession::wrap(native_->createWithConfig(workingDirectory, json));
}

std::shared_ptr<GarrulSession> ConversationManager::resume(std::string_view sessionID) {
  return GarrulSession::wrap(native_->resume(sessionID));
}

}  // namespace murmelo::garrul
