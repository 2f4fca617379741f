// The client object over a conversation manager of libgarrul_ffi: lasting conversations, each
// stored as a JSON-lines file in a storage folder, reached through GarrulSession.
//
// Thread safety: every operation may be called from any thread; a failed library call throws
// ClientError with the library's text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/garrul/GarrulSession.hpp"
#include "murmelo/garrul/PermissionConfig.hpp"

namespace murmelo::garrul {

namespace binding {
class NativeConversationManager;
}

// The storage folder of a manager whose conversations the library's demonstration back end plays.
struct MockStorageDirectory {
  std::filesystem::path path;
};

class ConversationManager {
 public:
  // Conversations played by the library's demonstration back end.
  explicit ConversationManager(const MockStorageDirectory& storage,
                               std::optional<PermissionConfig> permissionConfig = std::nullopt);
  // Conversations with the agent `executable` (passed to the library as its plain command text).
  ConversationManager(const std::filesystem::path& storageDirectory, const ClaudeExecutable& executable,
                      std::optional<PermissionConfig> permissionConfig = std::nullopt);
  ConversationManager(const std::filesystem::path& storageDirectory, const std::string& executableName,
                      std::optional<PermissionConfig> permissionConfig = std::nullopt);
  virtual ~ConversationManager();
  ConversationManager(const ConversationManager&) = delete;
  ConversationManager& operator=(const ConversationManager&) = delete;

  // A new conversation with `permissionConfig` if given, else the manager's default, used whole;
  // "{}" when neither exists.
  std::shared_ptr<GarrulSession> createSession(std::string_view workingDirectory,
                                               const std::optional<PermissionConfig>& permissionConfig = {});
  // A stored conversation, rebuilt by the library from its file.
  std::shared_ptr<GarrulSession> resume(std::string_view sessionID);

  const std::optional<PermissionConfig>& permissionConfig() const { return permissionConfig_; }

 private:
  std::unique_ptr<binding::NativeConversationManager> native_;
  std::optional<PermissionConfig> permissionConfig_;
};

}  // namespace murmelo::garrul
