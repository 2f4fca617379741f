// The texts of one rewrite: the turn sent to the agent, and the text of an
// error the conversation core reports.
#pragma once

#include <string>
#include <string_view>

namespace murmelo::garrul {
class GarrulError;
}

namespace murmelo {

// The fixed instruction header (417 characters), the group's template, the
// fixed rules block (717 characters) and the transcript inside its tags.
// Neither text is trimmed, escaped or searched for the tags.
std::string buildRewritePrompt(std::string_view promptTemplate, std::string_view transcript);

// The text of a turn failure for the user. `closed` and `notRunning` never
// get here: the rewriter turns them into streamEndedEarly.
std::string rewriteFailureText(const garrul::GarrulError& error);

}  // namespace murmelo
