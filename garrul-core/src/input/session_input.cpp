/*
 * Decides whether a line of user input is plain text, a model change, an effort change or some
 * other slash command. SessionInput::parse splits the text at Unicode white space, takes the first
 * word as the command name and joins the rest as its argument. Model and effort arguments are
 * normalized to one spelling and then looked up in fixed tables; a miss becomes an error that
 * carries the usage text.
 */
#include "garrul/core/input/session_input.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>
#include <vector>

namespace garrul::core::input {

namespace {

constexpr std::string_view kModelUsage = "Use /model haiku, /model sonnet, /model opus 4.7, or /model opus 4.7 1m";
constexpr std::string_view kEffortUsage =
    "Use /effort low, /effort medium, /effort high, /effort xhigh, /effort max, or /effort auto";

// The code point at byte i and the byte after it; an invalid sequence counts as one
// non-blank byte.
std::pair<UChar32, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  // U8_NEXT works with signed 32-bit offsets, so the text's size has to fit in that type. It moves
  // pos past the code point it reads.
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), pos, static_cast<std::int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(pos)};
}

// U8_NEXT reports an ill-formed sequence as a negative value, which must be ruled out before
// asking ICU about it.
bool is_blank(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The words of a text, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  // The words are views into s, so they are valid only as long as the text behind s.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [c, next] = next_code_point(s, i);
    if (is_blank(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i = next;
  }
  // A last word that runs to the end has no blank after it to close it, so it is added here.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

// Cuts from the start of the first word to the end of the last, leaving inner white space as it
// was: "  a  b " gives "a  b". The pointer subtraction works because both words lie in the same
// text.
std::string_view trim(std::string_view s) {
  auto words = words_of(s);
  if (words.empty()) return {};
  const char* begin = words.front().data();
  const char* end = words.back().data() + words.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string join(const std::vector<std::string_view>& words, std::size_t from, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

template <class T, std::size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view key) {
  for (const auto& [name, value] : table) {
    if (name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_slash_argument(std::string_view argument) {
  std::string lowered = lower(trim(argument));
  for (char& c : lowered) {
    if (c == '.' || c == '_') c = '-';
  }
  return join(words_of(lowered), 0, "-");
}

std::optional<model::ClaudeModel> parse_model_argument(std::string_view argument) {
  using model::ClaudeModel;
  // Keys must be in normalized form, lower case with '-' in place of dots, underscores and blanks,
  // or they can never match. Note that "opus" and "default" pick different models.
  static constexpr std::array<std::pair<std::string_view, ClaudeModel>, 17> kModels{{
      {"haiku", ClaudeModel::Haiku},
      {"claude-haiku", ClaudeModel::Haiku},
      {"sonnet", ClaudeModel::Sonnet},
      {"claude-sonnet", ClaudeModel::Sonnet},
      {"opus", ClaudeModel::Opus47},
      {"opus47", ClaudeModel::Opus47},
      {"opus-47", ClaudeModel::Opus47},
      {"opus-4-7", ClaudeModel::Opus47},
      {"claude-opus-4-7", ClaudeModel::Opus47},
      {"default", ClaudeModel::Opus47LongContext},
      {"opus-1m", ClaudeModel::Opus47LongContext},
      {"opus47-1m", ClaudeModel::Opus47LongContext},
      {"opus-47-1m", ClaudeModel::Opus47LongContext},
      {"opus-4-7-1m", ClaudeModel::Opus47LongContext},
      {"opus47longcontext", ClaudeModel::Opus47LongContext},
      {"claude-opus-4-7-1m", ClaudeModel::Opus47LongContext},
      {"claude-opus-4-7[1m]", ClaudeModel::Opus47LongContext},
  }};
  return lookup(kModels, normalize_slash_argument(argument));
}

std::optional<model::ClaudeEffort> parse_effort_argument(std::string_view argument) {
  using model::ClaudeEffort;
  // Both "auto" and "default" select XHigh. An empty argument matches no key, so it gives nullopt.
  static constexpr std::array<std::pair<std::string_view, ClaudeEffort>, 11> kEfforts{{
      {"low", ClaudeEffort::Low},
      {"med", ClaudeEffort::Medium},
      {"medium", ClaudeEffort::Medium},
      {"high", ClaudeEffort::High},
      {"auto", ClaudeEffort::XHigh},
      {"default", ClaudeEffort::XHigh},
      {"xhigh", ClaudeEffort::XHigh},
      {"x-high", ClaudeEffort::XHigh},
      {"extra-high", ClaudeEffort::XHigh},
      {"max", ClaudeEffort::Max},
      {"maximum", ClaudeEffort::Max},
  }};
  return lookup(kEfforts, normalize_slash_argument(argument));
}

Result<SessionInput, error::ManagerError> SessionInput::parse(std::string_view text) {
  const std::string_view t = trim(text);
  // Plain text is passed on as received, with its outer white space; the trimmed view serves only
  // to recognize a command.
  if (t.empty() || t.front() != '/') return SessionInput::text(std::string(text));
  const auto words = words_of(t);
  if (words.front().size() <= 1) return SessionInput::text(std::string(text));  // a lone "/"
  std::string_view first = words.front();
  while (!first.empty() && first.front() == '/') first.remove_prefix(1);
  const std::string name = lower(first);
  // Only the first word is tested: "/usr/bin" is plain text, while "/open a/b" is still a command.
  if (name.find('/') != std::string::npos) return SessionInput::text(std::string(text));  // a path
  // Runs of white space between arguments shrink to one space here, so "/x a   b" has the argument
  // "a b".
  const std::string argument = join(words, 1, " ");

  if (name == "model") {
    if (auto m = parse_model_argument(argument)) return SessionInput{SetModel{model::Model::Claude(*m)}};
    // Also reached by a bare "/model", whose argument is empty. The input is refused and not sent
    // on as text.
    return fail(error::ManagerError::invalid_slash_command(std::string(kModelUsage)));
  }
  if (name == "effort" || name == "think") {
    if (auto e = parse_effort_argument(argument)) {
      return SessionInput{SetEffort{model::ReasoningEffort::Claude(*e)}};
    }
    return fail(error::ManagerError::invalid_slash_command(std::string(kEffortUsage)));
  }
  // Other names are not checked here; the command goes on with its lowered name, and a missing
  // argument is nullopt, not an empty string.
  return SessionInput::slash_command(name, argument.empty() ? std::nullopt : std::optional<std::string>(argument));
}

}  // namespace garrul::core::input
