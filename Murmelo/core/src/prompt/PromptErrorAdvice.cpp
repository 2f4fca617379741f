/*
 * Turns the text of a failed rewrite into a kind, and a kind into the advice shown for it. The
 * classification works on wording alone: it lower-cases the message and looks for known phrases,
 * some of which are written by PromptRewriteError::describe. The kind then picks a row of a table
 * holding an icon name, a title, an explanation and steps of plain text or code. Changing a phrase
 * on either side can therefore send an error to other advice.
 */
#include "murmelo/prompt/PromptErrorAdvice.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

#include "unilog/Log.hpp"

namespace murmelo {

namespace {

std::string lowerCased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  return lowered;
}

PromptErrorStep text(std::string content) { return {PromptErrorStep::Type::text, std::move(content)}; }
PromptErrorStep code(std::string content) { return {PromptErrorStep::Type::code, std::move(content)}; }

// Where to look for what went wrong: the journal, and the log file that
// also keeps what was dictated.
std::string logsStep(std::string_view purpose) {
  // The path is read from the current log configuration, so the step names the file in use when
  // the advice is made. The purpose completes the sentence after "for" and needs no full stop.
  return "Run `journalctl UNILOG_SUBSYSTEM=com.kelvra.murmelo` or open `" +
         unilog::liveFilePath(unilog::currentConfig()).string() + "` for " + std::string(purpose) + ".";
}

PromptErrorAdvice advice(PromptErrorKind kind) {
  using K = PromptErrorKind;
  // Made on each call: the log file's path is the one configured now.
  const std::array<PromptErrorAdvice, 6> table{{
      {K::cliNotFound,
       "questionmark.app.dashed",
       "Claude Code CLI not found",
       "Murmelo drives the rewrite by spawning the `claude` command, but couldn't locate it. Make sure Claude Code is "
       "installed and on your shell's PATH.",
       {text("Install Claude Code:"), code("npm install -g @anthropic-ai/claude-code"),
        text("Verify it's on your PATH:"), code("which claude"),
        text("If `which` returns a path Murmelo doesn't see (Homebrew prefixes, asdf shims, etc.), run `claude` once "
             "from your shell and then quit & relaunch Murmelo so it can re-probe.")}},
      {K::notAuthenticated,
       "lock.fill",
       "Claude Code needs to sign in",
       "Claude Code is installed but isn't authenticated, so it can't run a turn. Sign in once and dictate again.",
       {text("Open your terminal and run:"), code("claude /login"), text("Once you've signed in, dictate again.")}},
      {K::disconnected,
       "wifi.slash",
       "Claude Code disconnected",
       "Claude Code's session closed before the rewrite finished. This is usually a transient issue \u2014 the agent "
       "process exiting, a network blip, or claude itself being updated mid-call.",
       {text("Try the dictation again \u2014 most disconnects clear on the next attempt."),
        text("If `claude` from your terminal also disconnects, check your network and Anthropic's status page."),
        text(logsStep("the underlying error"))}},
      {K::configRejected,
       "slider.horizontal.below.rectangle",
       "Claude Code rejected the model or effort",
       "Claude Code didn't accept the model or effort setting for this group. The raw message is below; you most "
       "likely picked a value claude doesn't recognize.",
       {text("Open Prompt Mode Settings and pick a different model or effort for this group."),
        text("Verify the values claude accepts by running it interactively:"), code("claude /model"),
        code("claude /effort")}},
      {K::generic,
       "exclamationmark.triangle.fill",
       "Claude Code couldn't complete the rewrite",
       "Claude Code returned an error before finishing. The raw message is below \u2014 most often a transient network "
       "issue or an unexpected response from the agent.",
       {text("Try `claude` from your terminal to confirm it works there."), text(logsStep("full logs")),
        text("Retry the dictation; transient errors usually clear on the next attempt.")}},
      {K::notAnswering,
       "hourglass",
       "Claude Code stopped answering",
       "Claude Code was still running but sent nothing for a long time, so Murmelo ended the rewrite. The agent is "
       "most likely waiting on a slow or overloaded service.",
       {text("Try the dictation again \u2014 a stalled turn usually goes through on the next attempt."),
        text("If `claude` from your terminal also hangs, check your network and Anthropic's status page."),
        text(logsStep("what the agent did last"))}},
  }};
  // The kind's numeric value is the index, so the rows must stand in the order of the enum's
  // values. A new kind needs its row at the matching place and a larger array size; the kind
  // stored in a row is not consulted here.
  return table[static_cast<std::size_t>(kind)];
}

}  // namespace

// The first match wins, so the order of the tests is part of the result. Phrases must be written
// in lower case, since they are compared with the lowered message. For example, "Claude Code
// stopped answering: nothing came for 180 seconds" passes the first three tests and gives
// notAnswering.
PromptErrorKind PromptErrorAdvice::classify(std::string_view message) {
  const std::string m = lowerCased(message);
  const auto has = [&](std::string_view part) { return m.find(part) != std::string::npos; };
  if (has("claude code cli not found") || has("command not found")) return PromptErrorKind::cliNotFound;
  // Both parts are needed: a missing file alone may concern anything, while one named together
  // with claude points to the command itself.
  if (has("no such file") && has("claude")) return PromptErrorKind::cliNotFound;
  // "/login" catches messages that tell the user which command to run, even when they do not say
  // that authentication is missing.
  if (has("not authenticated") || has("login required") || has("/login") || has("api key")) {
    return PromptErrorKind::notAuthenticated;
  }
  // Before the closed connection: the agent was still there.
  if (has("stopped answering")) return PromptErrorKind::notAnswering;
  // The text for streamEndedEarly, "Claude Code closed the connection before the rewrite
  // finished.", lands here through its first phrase.
  if (has("closed the connection") || has("connection closed") || has("stream ended") || has("disconnected")) {
    return PromptErrorKind::disconnected;
  }
  // Only at the very start: the rewriter's own description of a refused command.
  if (m.starts_with("claude code rejected `/model") || m.starts_with("claude code rejected `/effort")) {
    return PromptErrorKind::configRejected;
  }
  // Unknown wording is no error: it gets the general advice, and so does an empty message.
  return PromptErrorKind::generic;
}

PromptErrorAdvice PromptErrorAdvice::of(PromptErrorKind kind) { return advice(kind); }

// The switch has no default, so a compiler can warn about a kind that was left out. The return
// after it serves values outside the enum.
std::string_view kindName(PromptErrorKind kind) {
  switch (kind) {
    case PromptErrorKind::cliNotFound: return "cliNotFound";
    case PromptErrorKind::notAuthenticated: return "notAuthenticated";
    case PromptErrorKind::disconnected: return "disconnected";
    case PromptErrorKind::configRejected: return "configRejected";
    case PromptErrorKind::generic: return "generic";
    case PromptErrorKind::notAnswering: return "notAnswering";
  }
  return "generic";
}

}  // namespace murmelo
