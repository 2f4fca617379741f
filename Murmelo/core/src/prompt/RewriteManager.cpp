#include "murmelo/prompt/RewriteManager.hpp"

#include "murmelo/garrul/EphemeralManager.hpp"

namespace murmelo {

namespace {

class EphemeralRewriteManager final : public RewriteManager {
 public:
  explicit EphemeralRewriteManager(std::shared_ptr<garrul::EphemeralManager> manager) : manager_(std::move(manager)) {}
  garrul::RawEventStream send(std::string_view text) override { return manager_->send(text); }
  garrul::RawEventStream answerPermission(std::string_view requestID, const garrul::DecisionMap& decision) override {
    return manager_->answerPermission(requestID, decision);
  }

 private:
  std::shared_ptr<garrul::EphemeralManager> manager_;
};

}  // namespace

RewriteManagerFactory claudeRewriteManagers() {
  return [](const garrul::ClaudeExecutable& executable, const garrul::PermissionConfig& permissions) {
    return std::make_shared<EphemeralRewriteManager>(garrul::EphemeralManager::create(executable, permissions));
  };
}

RewriteManagerFactory mockRewriteManagers() {
  return [](const garrul::ClaudeExecutable&, const garrul::PermissionConfig& permissions) {
    return std::make_shared<EphemeralRewriteManager>(garrul::EphemeralManager::createMock(permissions));
  };
}

}  // namespace murmelo
