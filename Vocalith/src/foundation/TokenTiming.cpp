/*
 * Converts a TokenTiming to JSON text and back. toJson and fromJson wrap encode and
 * decodeTokenTiming, which work on JSON values and take a path so that each field is handled
 * together with its place in the document.
 */
#include "vocalith/foundation/TokenTiming.hpp"

#include "foundation/JsonCoding.hpp"

namespace vocalith {

std::string TokenTiming::toJson() const { return json_coding::encode(*this, "").dump(); }

TokenTiming TokenTiming::fromJson(std::string_view json) {
  return json_coding::decodeTokenTiming(json_coding::parseObject(json), "");
}

namespace json_coding {

Json encode(const TokenTiming& t, const std::string& path) {
  Json out = Json::object();
  out["token"] = t.token;
  out["tokenId"] = t.tokenId;
  // The key is written twice, as member name and in the path; both must agree with
  // decodeTokenTiming.
  out["startTime"] = number(t.startTime, member(path, "startTime"));
  out["endTime"] = number(t.endTime, member(path, "endTime"));
  out["confidence"] = number(t.confidence, member(path, "confidence"));
  return out;
}

TokenTiming decodeTokenTiming(const Json& value, const std::string& path) {
  const ObjectReader in(asObject(value, path), path);
  TokenTiming t;
  // All five fields are read as required, so a new field here also affects JSON written before it
  // existed.
  t.token = asString(in.required("token"), in.path("token"));
  t.tokenId = asInt64(in.required("tokenId"), in.path("tokenId"));
  t.startTime = asDouble(in.required("startTime"), in.path("startTime"));
  t.endTime = asDouble(in.required("endTime"), in.path("endTime"));
  t.confidence = asFloat(in.required("confidence"), in.path("confidence"));
  return t;
}

}  // namespace json_coding
}  // namespace vocalith
