// Custom vocabularies: cleaning terms, the JSON and text file forms, their
// defaults and warnings, and the size classes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/LogCapture.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/foundation/DecodingError.hpp"
#include "vocalith/foundation/EncodingError.hpp"
#include "vocalith/vocabulary/ContextBiasingConstants.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Strings = std::vector<std::string>;
// The exact wording matters: the load tests spell these messages out again inside full log lines.
// Within one term they come in a fixed order, with the control message before numbers and numbers
// before unusual characters.
const std::string kControl = "contains control characters";
const std::string kDiacritics = "contains diacritics - consider adding ASCII alias";
const std::string kNumbers = "contains numbers";
const std::string kUnusual = "contains unusual characters";

// Writes the content below the scratch folder and returns its path, so it can sit directly inside
// a load call. Looping tests pass one name for all their cases, so each file must be loaded before
// the next case is written.
std::filesystem::path vocabularyFile(const std::string& name, const std::string& content) {
  const auto path = scratchRoot() / "vocabularies" / name;
  writeFile(path, content);
  return path;
}

}  // namespace

// Calls the cleaning step directly, without a file, so that text and warnings can be checked for
// one kind of character at a time.
TEST(SanitizeTerm, CleansAndWarnsByCharacterClass) {
  struct Case {
    std::string text;
    std::string cleaned;
    Strings warnings;
  };
  const std::vector<Case> cases = {
      {"New\tYork", "NewYork", {kControl}},
      {"Caf\u00e9", "Caf\u00e9", {kDiacritics}},
      {"Cafe\u0301", "Cafe\u0301", {kDiacritics}},  // the same letter, decomposed
      {"R2-D2", "R2-D2", {kNumbers, kUnusual}},
      {"O'Brien-Smith", "O'Brien-Smith", {}},
      {"\n", "", {kControl}},
      {"   ", "   ", {}},            // nothing is trimmed
      {"a\u00a0b", "a\u00a0b", {}},  // a no-break space is a space separator
      {"line\r\nbreak", "linebreak", {kControl}},
      // A format character that is not white space stays; a line separator goes.
      {"zero\u200bwidth", "zero\u200bwidth", {kControl, kUnusual}},
      {"a\u2028b\u0085c", "abc", {kControl}},
      {"tab\tand 5", "taband 5", {kControl, kNumbers, kUnusual}},
      {"\u0663\u0664", "\u0663\u0664", {kNumbers, kUnusual}},  // Arabic-Indic digits are Nd
      {"\u65e5\u672c", "\u65e5\u672c", {}},                    // letters of any script
      {"C++", "C++", {kUnusual}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = CustomVocabularyContext::sanitizeTerm(c.text);
    EXPECT_EQ(result.text, c.cleaned);
    // Comparing whole vectors checks the order of the warnings and that none is repeated: "R2-D2"
    // has two digits but gives the numbers message once.
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// An explicit null counts like an absent key, and an unknown key such as "other" is ignored. Only
// "terms" has to be there, and it may be empty.
TEST(CustomVocabularyJson, EmptyTermsGiveTheDefaults) {
  for (const std::string& json : {std::string(R"({"terms": []})"),
                                  std::string(R"({"terms": [], "alpha": null, "minTermLength": null, "other": 1})")}) {
    const auto context = CustomVocabularyContext::load(vocabularyFile("empty.json", json));
    EXPECT_THAT(context.terms(), IsEmpty());
    // Plain numbers rather than the named constants, so a changed default fails here even when its
    // constant changes with it.
    EXPECT_EQ(context.alpha(), 0.5f);
    EXPECT_EQ(context.minCtcScore(), -12.0f);
    EXPECT_EQ(context.minSimilarity(), 0.52f);
    EXPECT_EQ(context.minCombinedConfidence(), 0.54f);
    EXPECT_EQ(context.minTermLength(), 3);
  }
}

TEST(CustomVocabularyJson, ReadsEveryFieldAndCleansTerms) {
  // The capture has to exist before the load, since the messages are logged while the file is
  // being read.
  testsupport::LogCapture log;
  std::vector<std::string> warnings;
  const auto context = CustomVocabularyContext::load(vocabularyFile("full.json", R"({
    "alpha": 0.75, "minCtcScore": -9.5, "minSimilarity": 0.6, "minCombinedConfidence": 0.7, "minTermLength": 4,
    "terms": [
      {"text": "New\tYork", "weight": 2.5, "aliases": ["NYC", "", "\n"], "tokenIds": [1, 2], "ctcTokenIds": [3]},
      {"text": "Caf\u00e9"},
      {"text": "R2-D2", "aliases": ["", "\n"]},
      {"text": "\n"},
      {"text": "   ", "unknown": true},
      {"text": "O'Brien", "Text": "ignored"}
    ]})"),
                                                     &warnings);
  EXPECT_EQ(context.alpha(), 0.75f);
  EXPECT_EQ(context.minCtcScore(), -9.5f);
  EXPECT_EQ(context.minSimilarity(), 0.6f);
  EXPECT_EQ(context.minCombinedConfidence(), 0.7f);
  EXPECT_EQ(context.minTermLength(), 4);

  // Six terms go in and five come out. The "\n" term is empty once cleaned and is dropped, so the
  // terms after it move up: the three spaces are at index 3 and O'Brien is at index 4.
  ASSERT_EQ(context.terms().size(), 5u);
  const CustomVocabularyTerm& newYork = context.terms()[0];
  EXPECT_EQ(newYork.text(), "NewYork");
  EXPECT_EQ(newYork.textLowercased(), "newyork");  // from the cleaned text
  EXPECT_EQ(newYork.weight(), 2.5f);
  // The empty alias and the "\n" alias, which cleans to nothing, are both left out, and the rest
  // stay.
  EXPECT_EQ(newYork.aliases(), Strings{"NYC"});
  EXPECT_EQ(newYork.tokenIds(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(newYork.ctcTokenIds(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(context.terms()[1].text(), "Caf\u00e9");
  EXPECT_EQ(context.terms()[1].textLowercased(), "caf\u00e9");
  EXPECT_EQ(context.terms()[2].aliases(), std::nullopt);  // only empty aliases: absent
  // Emptiness is judged without trimming, so a term made of spaces is kept.
  EXPECT_EQ(context.terms()[3].text(), "   ");
  // Keys are matched by exact case, so "Text" is just another unknown key and does not override
  // "text".
  EXPECT_EQ(context.terms()[4].text(), "O'Brien");

  // One line per term with warnings, none for the aliases.
  const Strings expected = {"Term 'New\tYork': contains control characters",
                            "Term 'Caf\u00e9': contains diacritics - consider adding ASCII alias",
                            "Term 'R2-D2': contains numbers, contains unusual characters",
                            "Term '\n': contains control characters",
                            "Term '\n' is empty after sanitization, skipping"};
  // The caller's list and the log receive the same lines in the same order. Each line quotes the
  // term as it was before cleaning, tab included, and a dropped term gives two lines: its warning
  // and then the skip.
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(log.messages("CustomVocabulary"), expected);
  for (const auto& entry : log.entries("CustomVocabulary")) EXPECT_EQ(entry.level, unilog::Level::Error);
}

// Each case pins both the kind of error and the path to the value. A missing key names the key
// that was expected, and list positions count from zero, so the "2" in [1, "2"] is at tokenIds[1].
TEST(CustomVocabularyJson, WrongShapesFailWithTheDecoderError) {
  struct Case {
    std::string json;
    DecodingErrorKind kind;
    std::string path;
  };
  // A number that does not fit its field counts as corrupted data, not as a wrong type: 2.5 is no
  // integer, and 1e40 is beyond the largest float, about 3.4e38. A null for the required text is a
  // missing value, while leaving the key out is a missing key.
  const std::vector<Case> cases = {
      {"not json", DecodingErrorKind::dataCorrupted, ""},
      {R"([])", DecodingErrorKind::typeMismatch, ""},
      {R"({"alpha": 0.5})", DecodingErrorKind::keyNotFound, "terms"},
      {R"({"terms": [{"weight": 1}]})", DecodingErrorKind::keyNotFound, "terms[0].text"},
      {R"({"terms": [{"text": null}]})", DecodingErrorKind::valueNotFound, "terms[0].text"},
      {R"({"terms": [], "alpha": "high"})", DecodingErrorKind::typeMismatch, "alpha"},
      {R"({"terms": [], "minTermLength": 2.5})", DecodingErrorKind::dataCorrupted, "minTermLength"},
      {R"({"terms": [{"text": "a", "tokenIds": [1, "2"]}]})", DecodingErrorKind::typeMismatch, "terms[0].tokenIds[1]"},
      {R"({"terms": [{"text": "a", "weight": 1e40}]})", DecodingErrorKind::dataCorrupted, "terms[0].weight"},
      {R"({"terms": {"text": "a"}})", DecodingErrorKind::typeMismatch, "terms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A new capture for each case, so the check for an empty log covers this load alone.
    testsupport::LogCapture log;
    const DecodingError e =
        expectThrown<DecodingError>([&] { CustomVocabularyContext::load(vocabularyFile("bad.json", c.json)); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.codingPath(), c.path);
    EXPECT_THAT(log.messages("CustomVocabulary"), IsEmpty());
  }
  // A missing file is the read error.
  expectThrown<std::filesystem::filesystem_error>(
      [] { CustomVocabularyContext::load(scratchRoot() / "vocabularies" / "missing.json"); });
}

TEST(CustomVocabularyJson, WritesOptionalFieldsOnlyWhenPresent) {
  // Absent fields are left out altogether and not written as null.
  EXPECT_EQ(CustomVocabularyTerm("k8s").toJson(), R"({"text":"k8s"})");
  const CustomVocabularyTerm full("Kubernetes", 0.1f, Strings{"k8s"}, std::vector<std::int64_t>{5},
                                  std::vector<std::int64_t>{7, 8});
  // The float 0.1f must come out as 0.1, without the extra digits it would show as a double.
  EXPECT_EQ(full.toJson(),
            R"({"text":"Kubernetes","weight":0.1,"aliases":["k8s"],"tokenIds":[5],"ctcTokenIds":[7,8]})");
  EXPECT_EQ(CustomVocabularyTerm::fromJson(full.toJson()), full);

  CustomVocabularyConfig config;
  config.terms = {CustomVocabularyTerm("a")};
  // Strings are compared, so the key order is part of the check: alpha comes before terms and
  // minTermLength after, whatever order they were set in.
  EXPECT_EQ(config.toJson(), R"({"terms":[{"text":"a"}]})");
  config.alpha = 0.25f;
  config.minTermLength = 2;
  EXPECT_EQ(config.toJson(), R"({"alpha":0.25,"terms":[{"text":"a"}],"minTermLength":2})");
  EXPECT_EQ(CustomVocabularyConfig::fromJson(config.toJson()), config);
  // JSON has no form for infinity, so encoding such a weight throws.
  expectThrown<EncodingError>([] { CustomVocabularyTerm("x", std::numeric_limits<float>::infinity()).toJson(); });
}

// The lines cover leading space before a remark, both kinds of line break, stray commas, a line
// with aliases but no term, a colon with nothing after it, and a last line without a break.
TEST(CustomVocabularyText, ReadsTermsAliasesAndRemarks) {
  const auto context = CustomVocabularyContext::loadTextFile(vocabularyFile("terms.txt",
                                                                            "   # a remark\n"
                                                                            "Kubernetes :  k8s , kube ,,\r\n"
                                                                            "\n"
                                                                            ": orphan alias\n"
                                                                            "PyTorch:\n"
                                                                            "\t  New\u00a0York  \n"
                                                                            "Caf\u00e9\u2028"
                                                                            "   \n"
                                                                            "ends without a line break"));
  // The remark, the blank line and the line that starts with a colon give no term.
  ASSERT_EQ(context.terms().size(), 5u);
  const auto& kubernetes = context.terms()[0];
  EXPECT_EQ(kubernetes.text(), "Kubernetes");
  // Aliases are trimmed, and the empty pieces between the trailing commas are dropped.
  EXPECT_EQ(kubernetes.aliases(), (Strings{"k8s", "kube"}));
  // The text form has no place for a weight or token ids, so the weight is a fixed 10 and both id
  // lists stay absent.
  EXPECT_EQ(kubernetes.weight(), 10.0f);
  EXPECT_EQ(kubernetes.tokenIds(), std::nullopt);
  EXPECT_EQ(kubernetes.ctcTokenIds(), std::nullopt);
  EXPECT_EQ(context.terms()[1].text(), "PyTorch");
  EXPECT_EQ(context.terms()[1].aliases(), std::nullopt);
  EXPECT_EQ(context.terms()[2].text(), "New\u00a0York");  // trimmed of white space, inner space kept
  EXPECT_EQ(context.terms()[3].text(), "Caf\u00e9");
  EXPECT_EQ(context.terms()[4].text(), "ends without a line break");
  EXPECT_EQ(context.alpha(), ContextBiasingConstants::defaultAlpha);
  EXPECT_EQ(context.minCtcScore(), ContextBiasingConstants::defaultMinCtcScore);
  EXPECT_EQ(context.minSimilarity(), ContextBiasingConstants::defaultMinSimilarity);
  EXPECT_EQ(context.minCombinedConfidence(), ContextBiasingConstants::defaultMinCombinedConfidence);
  EXPECT_EQ(context.minTermLength(), ContextBiasingConstants::defaultMinTermLength);

  // The byte E9 opens a three-byte UTF-8 sequence, but a line break follows it, so the file is not
  // valid UTF-8. That is reported with the same exception type as a missing file.
  expectThrown<std::filesystem::filesystem_error>(
      [] { CustomVocabularyContext::loadTextFile(vocabularyFile("latin1.txt", "Caf\xe9\n")); });
  expectThrown<std::filesystem::filesystem_error>(
      [] { CustomVocabularyContext::loadTextFile(scratchRoot() / "vocabularies" / "missing.txt"); });
}

// Checks both sides of the border: 10 terms still belong to the small class, 11 to the large one,
// and an empty vocabulary counts as small.
TEST(ContextBiasingConstants, SizeClassesSplitAfterTenTerms) {
  using C = ContextBiasingConstants;
  EXPECT_EQ(C::vocabSizeConfig(0), (C::VocabSizeConfig{0.5f, 3.0f}));
  EXPECT_EQ(C::vocabSizeConfig(10), (C::VocabSizeConfig{0.5f, 3.0f}));
  EXPECT_EQ(C::vocabSizeConfig(11), (C::VocabSizeConfig{0.6f, 2.5f}));
}
