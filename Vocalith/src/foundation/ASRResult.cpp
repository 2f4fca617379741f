/*
 * Holds the operations on a transcription result: its speed factor, a copy with replaced text, and
 * its JSON form. toJson and fromJson mirror each other key by key, and pass token timings and
 * performance metrics on to their own encoders and decoders. Optional parts are written only when
 * present, so their absence survives a round trip.
 */
#include "vocalith/foundation/ASRResult.hpp"

#include "foundation/JsonCoding.hpp"

namespace vocalith {

// A duration of 10 with a processingTime of 2 gives 5. There is no guard for a zero
// processingTime: floating-point division then gives infinity, or not-a-number when duration is
// zero too.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

// Both term lists are replaced even when the arguments are nullopt, which clears earlier lists.
// All other fields, tokenTimings among them, are carried over without being adjusted to the new
// text.
ASRResult ASRResult::withText(std::string newText, std::optional<std::vector<std::string>> detectedTerms,
                              std::optional<std::vector<std::string>> appliedTerms) const {
  ASRResult copy = *this;
  copy.text = std::move(newText);
  copy.ctcDetectedTerms = std::move(detectedTerms);
  copy.ctcAppliedTerms = std::move(appliedTerms);
  return copy;
}

std::string ASRResult::toJson() const {
  using namespace json_coding;
  Json out = Json::object();
  out["text"] = text;
  out["confidence"] = number(confidence, "confidence");
  out["duration"] = number(duration, "duration");
  out["processingTime"] = number(processingTime, "processingTime");
  // Tests for presence, not for content: an empty list is written as [], a missing one leaves the
  // key out.
  if (tokenTimings) {
    Json timings = Json::array();
    for (std::size_t i = 0; i < tokenTimings->size(); ++i) {
      timings.push_back(encode((*tokenTimings)[i], element("tokenTimings", i)));
    }
    out["tokenTimings"] = std::move(timings);
  }
  if (performanceMetrics) out["performanceMetrics"] = encode(*performanceMetrics, "performanceMetrics");
  if (ctcDetectedTerms) out["ctcDetectedTerms"] = *ctcDetectedTerms;
  if (ctcAppliedTerms) out["ctcAppliedTerms"] = *ctcAppliedTerms;
  return out.dump();
}

ASRResult ASRResult::fromJson(std::string_view json) {
  using namespace json_coding;
  // Needs a name of its own, since the reader and the Json pointers taken from it are used until
  // the end of the function.
  const Json document = parseObject(json);
  const ObjectReader in(document, "");
  ASRResult r;
  r.text = asString(in.required("text"), "text");
  r.confidence = asFloat(in.required("confidence"), "confidence");
  r.duration = asDouble(in.required("duration"), "duration");
  r.processingTime = asDouble(in.required("processingTime"), "processingTime");
  if (const Json* timings = in.optional("tokenTimings")) {
    const Json& array = asArray(*timings, "tokenTimings");
    // Set before the loop so that an empty array gives an empty list and not a missing one.
    r.tokenTimings.emplace();
    r.tokenTimings->reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      r.tokenTimings->push_back(decodeTokenTiming(array[i], element("tokenTimings", i)));
    }
  }
  if (const Json* metrics = in.optional("performanceMetrics")) {
    r.performanceMetrics = decodePerformanceMetrics(*metrics, "performanceMetrics");
  }
  if (const Json* terms = in.optional("ctcDetectedTerms"))
    r.ctcDetectedTerms = asStringArray(*terms, "ctcDetectedTerms");
  if (const Json* terms = in.optional("ctcAppliedTerms")) r.ctcAppliedTerms = asStringArray(*terms, "ctcAppliedTerms");
  return r;
}

}  // namespace vocalith
