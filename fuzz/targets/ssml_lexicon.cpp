// The synthesis front end's markup and lexicon readers: text with SSML tags
// (phoneme, sub, say-as) through the tag parser, the processor and the whole
// English preprocessor, and the "word = phonemes" lexicon format. Tags are
// whole and in order, every override points at a word of the returned text,
// and a lexicon either loads or throws its own error.
#include <cstdint>
#include <string>
#include <string_view>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "foundation/UnicodeTextIcu.hpp"
#include "vocalith/tts/TTSError.hpp"
#include "vocalith/tts/kokoro/SSMLProcessor.hpp"
#include "vocalith/tts/kokoro/TtsCustomLexicon.hpp"
#include "vocalith/tts/kokoro/TtsTextPreprocessor.hpp"

using murmelo::fuzz::fault;

namespace {

void checkOverrides(const std::string& text, const std::vector<vocalith::TtsPhoneticOverride>& overrides) {
  const auto words = static_cast<int>(vocalith::SSMLProcessor::wordIndex(text, text.size()));
  int previous = -1;
  for (const auto& phonetic : overrides) {
    if (phonetic.wordIndex < 0 || phonetic.wordIndex > words) fault("an override points past the text's words", text);
    if (phonetic.wordIndex < previous) fault("overrides are out of order", text);
    previous = phonetic.wordIndex;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Long enough for runs that a pass might walk again from every start; the
  // fuzzer's per-input time limit catches such a pass.
  if (size > 65536) return 0;
  const std::string_view input = murmelo::fuzz::text(data, size);

  // The ranges are offsets of the text as parsed: ill-formed UTF-8 is read
  // with a replacement character for each bad sequence.
  const std::string parsed = vocalith::unicode::toUtf8(vocalith::unicode::fromUtf8(input));
  const auto tags = vocalith::SSMLTagParser::parse(input);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const auto& tag = tags[i];
    if (tag.begin >= tag.end || tag.end > parsed.size()) fault("a tag's range lies outside the text");
    if (parsed[tag.begin] != '<' || parsed[tag.end - 1] != '>') fault("a tag's range does not start at < and end at >");
    if (i > 0 && tags[i - 1].begin < tag.begin) fault("tags are not ordered from the end of the text");
  }

  const auto processed = vocalith::SSMLProcessor::process(input);
  checkOverrides(processed.text, processed.phoneticOverrides);
  const auto preprocessed = vocalith::TtsTextPreprocessor::preprocess(input);
  checkOverrides(preprocessed.text, preprocessed.phoneticOverrides);

  try {
    const auto lexicon = vocalith::TtsCustomLexicon::parse(input);
    for (const auto& [word, phonemes] : lexicon.entries()) {
      if (lexicon.phonemes(word) == nullptr) fault("a word of the lexicon has no phonemes", word);
    }
  } catch (const vocalith::TTSError&) {
  }
  return 0;
}
