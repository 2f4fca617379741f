/*
 * Puts a conversation with Claude behind the RewriteManager interface, with one factory for the
 * real agent and one for a mock. Both wrap a garrul manager in the same class, so callers follow
 * the same path in either case.
 */
#include "murmelo/prompt/RewriteManager.hpp"

#include <stdexcept>

#include "murmelo/garrul/EphemeralManager.hpp"

namespace murmelo {

namespace {

class EphemeralRewriteManager final : public RewriteManager {
 public:
  // Expects a manager that is not null; a null one would behave as a conversation already closed.
  explicit EphemeralRewriteManager(std::shared_ptr<garrul::EphemeralManager> manager) : manager_(std::move(manager)) {}
  garrul::RawEventStream send(std::string_view text) override { return open().send(text); }
  garrul::RawEventStream answerPermission(std::string_view requestID, const garrul::DecisionMap& decision) override {
    return open().answerPermission(requestID, decision);
  }
  // The client's manager is this object's alone: it goes now, and frees the library's.
  void close() override { manager_.reset(); }

 private:
  // Every send and permission answer comes through here, so use after close throws
  // std::logic_error instead of reaching a null pointer. Closing twice does nothing more.
  garrul::EphemeralManager& open() {
    if (!manager_) throw std::logic_error("the conversation was closed");
    return *manager_;
  }

  std::shared_ptr<garrul::EphemeralManager> manager_;
};

}  // namespace

RewriteManagerFactory claudeRewriteManagers() {
  return [](const garrul::ClaudeExecutable& executable, const garrul::PermissionConfig& permissions) {
    return std::make_shared<EphemeralRewriteManager>(garrul::EphemeralManager::create(executable, permissions));
  };
}

// The executable is ignored, so no claude needs to be installed.
RewriteManagerFactory mockRewriteManagers() {
  return [](const garrul::ClaudeExecutable&, const garrul::PermissionConfig& permissions) {
    return std::make_shared<EphemeralRewriteManager>(garrul::EphemeralManager::createMock(permissions));
  };
}

}  // namespace murmelo
