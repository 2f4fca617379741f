// Vocabulary terms and the vocabulary file's form, and their JSON forms.
#include "foundation/JsonCoding.hpp"
#include "foundation/UnicodeText.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith {
namespace {

using json_coding::Json;
using json_coding::ObjectReader;

// Converts the elements in order, handing the path of each along with it so that an error can name
// the place.
std::vector<std::int64_t> asIdArray(const Json& value, const std::string& path) {
  const Json& array = json_coding::asArray(value, path);
  std::vector<std::int64_t> ids;
  ids.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i)
    ids.push_back(json_coding::asInt64(array[i], json_coding::element(path, i)));
  return ids;
}

// Absent fields are left out, while an empty list is written as an empty array; decodeTerm can
// therefore tell the two apart when the term is read back.
Json encodeTerm(const CustomVocabularyTerm& term, const std::string& path) {
  Json object = Json::object();
  object["text"] = term.text();
  if (term.weight()) object["weight"] = json_coding::number(*term.weight(), json_coding::member(path, "weight"));
  if (term.aliases()) object["aliases"] = *term.aliases();
  if (term.tokenIds()) object["tokenIds"] = *term.tokenIds();
  if (term.ctcTokenIds()) object["ctcTokenIds"] = *term.ctcTokenIds();
  return object;
}

CustomVocabularyTerm decodeTerm(const Json& value, const std::string& path) {
  const ObjectReader reader(json_coding::asObject(value, path), path);
  // The one field a term must have; the four below may be missing and then stay unset.
  std::string text = json_coding::asString(reader.required("text"), reader.path("text"));
  std::optional<float> weight;
  if (const Json* v = reader.optional("weight")) weight = json_coding::asFloat(*v, reader.path("weight"));
  std::optional<std::vector<std::string>> aliases;
  if (const Json* v = reader.optional("aliases")) aliases = json_coding::asStringArray(*v, reader.path("aliases"));
  std::optional<std::vector<std::int64_t>> tokenIds;
  if (const Json* v = reader.optional("tokenIds")) tokenIds = asIdArray(*v, reader.path("tokenIds"));
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  if (const Json* v = reader.optional("ctcTokenIds")) ctcTokenIds = asIdArray(*v, reader.path("ctcTokenIds"));
  return CustomVocabularyTerm(std::move(text), weight, std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds));
}

// Absence stays distinct from a stored 0, so CustomVocabularyContext::load can put its default in
// place of a missing value and keep a zero.
std::optional<float> optionalFloat(const ObjectReader& reader, std::string_view key) {
  if (const Json* v = reader.optional(key)) return json_coding::asFloat(*v, reader.path(key));
  return std::nullopt;
}

}  // namespace

// The lowercase form is made from text_, not from the parameter, which has been moved from by
// then. This relies on the class declaring text_ before textLowercased_, since members are
// initialized in the order of declaration.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      textLowercased_(unicode::lowercased(text_)) {}

// The empty path marks the term as the root of its document; within a vocabulary file, terms get a
// path under "terms" instead.
std::string CustomVocabularyTerm::toJson() const { return encodeTerm(*this, "").dump(); }

CustomVocabularyTerm CustomVocabularyTerm::fromJson(std::string_view json) {
  // The parsed object is a temporary that lasts until decodeTerm returns, and the term holds its
  // own copies by then.
  return decodeTerm(json_coding::parseObject(json), "");
}

std::string CustomVocabularyConfig::toJson() const {
  Json object = Json::object();
  if (alpha) object["alpha"] = json_coding::number(*alpha, "alpha");
  Json array = Json::array();
  for (std::size_t i = 0; i < terms.size(); ++i)
    array.push_back(encodeTerm(terms[i], json_coding::element("terms", i)));
  // Written even when there are no terms, because fromJson requires the key; the optional settings
  // around it appear only when set.
  object["terms"] = std::move(array);
  if (minCtcScore) object["minCtcScore"] = json_coding::number(*minCtcScore, "minCtcScore");
  if (minSimilarity) object["minSimilarity"] = json_coding::number(*minSimilarity, "minSimilarity");
  if (minCombinedConfidence) {
    object["minCombinedConfidence"] = json_coding::number(*minCombinedConfidence, "minCombinedConfidence");
  }
  if (minTermLength) object["minTermLength"] = *minTermLength;
  return object.dump();
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(std::string_view json) {
  // Kept in a named variable because `terms` below refers into it and must stay valid through the
  // loop.
  const Json document = json_coding::parseObject(json);
  const ObjectReader reader(document, "");
  CustomVocabularyConfig config;
  config.alpha = optionalFloat(reader, "alpha");
  // The key must be present, though its array may be empty.
  const Json& terms = json_coding::asArray(reader.required("terms"), "terms");
  config.terms.reserve(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // The index goes into the path, so an error inside a term can point to its position in the
    // list. A term that fails to decode ends the whole read, and no partial configuration is
    // returned.
    config.terms.push_back(decodeTerm(terms[i], json_coding::element("terms", i)));
  }
  config.minCtcScore = optionalFloat(reader, "minCtcScore");
  config.minSimilarity = optionalFloat(reader, "minSimilarity");
  config.minCombinedConfidence = optionalFloat(reader, "minCombinedConfidence");
  if (const Json* v = reader.optional("minTermLength")) {
    // Read as a whole number, unlike the other settings, which are floats.
    config.minTermLength = json_coding::asInt64(*v, reader.path("minTermLength"));
  }
  return config;
}

}  // namespace vocalith
