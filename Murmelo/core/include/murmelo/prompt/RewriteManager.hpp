// The conversation a prompt group's rewrites run in, and how one is made:
// the app makes `claude` ephemeral managers of the conversation client; tests
// make the library's demonstration managers, managers over the mock agent, or
// scripted ones.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "murmelo/garrul/AnswerJSON.hpp"
#include "murmelo/garrul/ClaudeExecutable.hpp"
#include "murmelo/garrul/EventStreams.hpp"
#include "murmelo/garrul/PermissionConfig.hpp"

namespace murmelo {

// What the rewriter uses of an ephemeral manager. Each call returns at once
// with the call's stream of event texts; giving a stream up cancels its turn.
// Thread safety: as the client's EphemeralManager (any thread).
class RewriteManager {
 public:
  virtual ~RewriteManager() = default;
  virtual garrul::RawEventStream send(std::string_view text) = 0;
  virtual garrul::RawEventStream answerPermission(std::string_view requestID, const garrul::DecisionMap& decision) = 0;
  // Lets go of the conversation now, though others may still hold this
  // object (a rewrite that will not run again): the library's manager goes
  // once its turns have ended, with its agent and its temporary folders,
  // before this returns. Calls made afterwards fail. Not while another call
  // of this object runs.
  virtual void close() {}
};

// Makes the manager of a group that has none yet. May throw (the library's
// failure to make one ends that rewrite).
using RewriteManagerFactory = std::function<std::shared_ptr<RewriteManager>(
    const garrul::ClaudeExecutable& executable, const garrul::PermissionConfig& permissions)>;

// Ephemeral managers that run the located `claude` program.
RewriteManagerFactory claudeRewriteManagers();
// The library's demonstration managers: no agent program runs.
RewriteManagerFactory mockRewriteManagers();

}  // namespace murmelo
