/*
 * Cuts program text into tokens on demand. A call to next() skips blanks and comments, notes the
 * line, and decides by the first one or two characters which kind of token follows. The position
 * and line counter are the lexer's entire state and only move forward, so a caller that needs
 * lookahead has to keep tokens itself. Text that fits no kind ends in fail(), which throws with
 * the label and line.
 */
#include "MilLexer.hpp"

#include <cctype>
#include <string_view>

#include "mlrt/ModelError.hpp"

namespace mlrt::detail {
namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

}  // namespace

Token Lexer::next() {
  skipSpace();
  Token t;
  t.line = line_;
  // At the end of the text the default token, of kind `end`, is returned, and further calls return
  // it again.
  if (pos_ >= text_.size()) return t;
  const char c = text_[pos_];
  const char after = pos_ + 1 < text_.size() ? text_[pos_ + 1] : '\0';
  if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && isWordChar(text_[pos_])) ++pos_;
    t.kind = Token::Kind::identifier;
    t.text = text_.substr(start, pos_ - start);
    return t;
  }
  // A number, or a signed infinity or NaN ("-inf", "+nan").
  const bool signedWord = (c == '-' || c == '+') && (isDigit(after) || after == '.' || after == 'i' || after == 'I' ||
                                                     after == 'n' || after == 'N');
  // A sign starts a number only when a digit, '.', 'i' or 'n' follows, which leaves "->" for the
  // arrow test below.
  if (isDigit(c) || (c == '.' && isDigit(after)) || signedWord) {
    const std::size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      const char before = text_[pos_ - 1];
      // Exponent signs follow e (decimal) or p (hexadecimal); '+' and '-'
      // appear nowhere else inside a number.
      if (isWordChar(d) ||
          ((d == '-' || d == '+') && (before == 'e' || before == 'E' || before == 'p' || before == 'P')))
        ++pos_;
      else
        break;
    }
    t.kind = Token::Kind::number;
    t.text = text_.substr(start, pos_ - start);
    return t;
  }
  if (c == '"') {
    ++pos_;
    std::string value;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char d = text_[pos_++];
      if (d == '\n') fail(line_, "line break inside a string");
      // A backslash takes the next character literally, so \" does not close the string; \n and \t
      // become a line feed and a tab.
      if (d == '\\' && pos_ < text_.size()) {
        d = text_[pos_++];
        if (d == 'n')
          d = '\n';
        else if (d == 't')
          d = '\t';
      }
      value += d;
    }
    if (pos_ >= text_.size()) fail(t.line, "unterminated string");
    ++pos_;
    t.kind = Token::Kind::string;
    t.text = std::move(value);
    return t;
  }
  if (c == '-' && after == '>') {
    pos_ += 2;
    t.kind = Token::Kind::arrow;
    t.text = "->";
    return t;
  }
  // Each sign is a token of its own, so the ">>" that closes a nested type arrives as two tokens.
  if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
    ++pos_;
    t.kind = Token::Kind::punct;
    t.text = std::string(1, c);
    return t;
  }
  fail(line_, std::string("unexpected character '") + c + "'");
}

void Lexer::fail(int line, const std::string& reason) const {
  throw ModelError(ModelError::Kind::parseError, label_ + ":" + std::to_string(line) + ": " + reason);
}

// Stops at a comment's line feed without consuming it, so that the branch above counts the line.
void Lexer::skipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
      while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    } else {
      return;
    }
  }
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::end: return "the end of the text";
    case Token::Kind::string: return "\"" + t.text + "\"";
    default: return "'" + t.text + "'";
  }
}

}  // namespace mlrt::detail
