// Why a prompt rewrite failed; the description is what the prompt window
// shows and the error advice sorts.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace murmelo {

enum class PromptRewriteErrorKind { turnFailed, configFailed, claudeNotFound, streamEndedEarly, stoppedAnswering };

class PromptRewriteError : public vocalith::ErrorInfo<PromptRewriteError, PromptRewriteErrorKind> {
 public:
  // The answer's turn failed; the text is shown as it is.
  static PromptRewriteError turnFailed(std::string message) {
    return make(Kind::turnFailed, [&](PromptRewriteError& e) { e.message_ = std::move(message); });
  }
  // A configuration command ("/model", "/effort") or a denial ("deny") was refused.
  static PromptRewriteError configFailed(std::string command, std::string message) {
    return make(Kind::configFailed, [&](PromptRewriteError& e) {
      e.command_ = std::move(command);
      e.message_ = std::move(message);
    });
  }
  static PromptRewriteError claudeNotFound() { return make(Kind::claudeNotFound); }
  static PromptRewriteError streamEndedEarly() { return make(Kind::streamEndedEarly); }
  // The agent was still there but sent nothing for `seconds` (the stall
  // bound): not a closed connection, which would send the person looking
  // at the network.
  static PromptRewriteError stoppedAnswering(std::string seconds) {
    return make(Kind::stoppedAnswering, [&](PromptRewriteError& e) { e.message_ = std::move(seconds); });
  }

  const std::string& command() const { return command_; }
  const std::string& message() const { return message_; }
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string command_;
  std::string message_;
};

}  // namespace murmelo
