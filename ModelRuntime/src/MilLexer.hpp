// The tokens of the program text: identifiers (value, type and operation
// names, which may hold '.'), numbers (decimal, hexadecimal floats such as
// 0x1.4p+3, and signed infinities and NaN), strings, punctuation and '->'.
// `//` comments and white space between tokens are skipped.
#pragma once

#include <string>

namespace mlrt::detail {

struct Token {
  enum class Kind { identifier, number, string, punct, arrow, end };
  Kind kind = Kind::end;
  std::string text;
  int line = 1;
};

class Lexer {
 public:
  // `label` names the file in errors; both strings outlive the lexer.
  Lexer(const std::string& text, const std::string& label) : text_(text), label_(label) {}

  Token next();
  // Throws ModelError (parseError) with "<label>:<line>: <reason>".
  [[noreturn]] void fail(int line, const std::string& reason) const;

 private:
  void skipSpace();

  const std::string& text_;
  const std::string& label_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

std::string describe(const Token& t);

}  // namespace mlrt::detail
