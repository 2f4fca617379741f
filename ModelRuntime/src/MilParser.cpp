// Parser of the program text:
//
//   program(1.0)
//   [buildInfo = ...]
//   {
//     func main<ios17>(tensor<fp32, [1, 4]> x, state<tensor<fp16, [2]>> s) {
//       tensor<fp32, [4, 4]> w = const()[name = string("w"), val = tensor<fp32, [4, 4]>(BLOBFILE(
//           path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
//       tensor<fp32, [1, 4]> y = linear(x = x, weight = w)[name = string("y")];
//     } -> (y);
//   }
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "Program.hpp"
#include "Sizes.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt::detail {
namespace {

struct Token {
  enum class Kind { identifier, number, string, punct, arrow, end };
  Kind kind = Kind::end;
  std::string text;
  int line = 1;
};

class Lexer {
 public:
  Lexer(const std::string& text, const std::string& label) : text_(text), label_(label) {}

  Token next() {
    skipSpace();
    Token t;
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    const char c = text_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = pos_;
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' || text_[pos_] == '.'))
        ++pos_;
      t.kind = Token::Kind::identifier;
      t.text = text_.substr(start, pos_ - start);
      return t;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+') && pos_ + 1 < text_.size() &&
                                                        (std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])) ||
                                                         text_[pos_ + 1] == '.' || text_[pos_ + 1] == 'i'))) {
      std::size_t start = pos_;
      ++pos_;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (std::isalnum(static_cast<unsigned char>(d)) || d == '.' ||
            ((d == '-' || d == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))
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
    if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
      pos_ += 2;
      t.kind = Token::Kind::arrow;
      t.text = "->";
      return t;
    }
    if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
      ++pos_;
      t.kind = Token::Kind::punct;
      t.text = std::string(1, c);
      return t;
    }
    fail(line_, std::string("unexpected character '") + c + "'");
  }

  [[noreturn]] void fail(int line, const std::string& reason) const {
    throw ModelError(ModelError::Kind::parseError, label_ + ":" + std::to_string(line) + ": " + reason);
  }

 private:
  void skipSpace() {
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

  const std::string& text_;
  const std::string& label_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::Kind::end: return "the end of the text";
    case Token::Kind::string: return "\"" + t.text + "\"";
    default: return "'" + t.text + "'";
  }
}

class Parser {
 public:
  Parser(const std::string& text, const std::string& label, BlobReader* blobs) : lexer_(text, label), blobs_(blobs) {
    current_ = lexer_.next();
    lookahead_ = lexer_.next();
  }

  Program parse() {
    Program program;
    expectIdentifier("program");
    expect("(");
    if (current_.kind != Token::Kind::number && current_.kind != Token::Kind::identifier)
      failHere("expected a version");
    program.version = current_.text;
    advance();
    expect(")");
    if (is("[")) skipBalanced();
    expect("{");
    while (!is("}")) {
      if (current_.kind == Token::Kind::end) failHere("expected '}' to close the program");
      program.functions.push_back(parseFunction());
    }
    expect("}");
    if (current_.kind != Token::Kind::end) failHere("unexpected " + describe(current_) + " after the program");
    if (program.functions.empty()) lexer_.fail(current_.line, "the program has no function");
    return program;
  }

 private:
  Function parseFunction() {
    Function f;
    f.line = current_.line;
    expectIdentifier("func");
    f.name = identifier("a function name");
    if (is("<")) {
      advance();
      f.opset = identifier("an opset name");
      expect(">");
    }
    expect("(");
    if (!is(")")) {
      for (;;) {
        TypeSpec type = parseType();
        std::string name = identifier("an input name");
        f.inputs.emplace_back(std::move(name), std::move(type));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    if (is("[")) skipBalanced();
    expect("{");
    while (!is("}")) {
      if (current_.kind == Token::Kind::end) failHere("expected '}' to close function '" + f.name + "'");
      f.operations.push_back(parseOperation());
    }
    expect("}");
    if (current_.kind != Token::Kind::arrow) failHere("expected '->' and the outputs of function '" + f.name + "'");
    advance();
    expect("(");
    if (!is(")")) {
      for (;;) {
        f.outputs.push_back(identifier("an output name"));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    expect(";");
    return f;
  }

  Operation parseOperation() {
    Operation op;
    op.line = current_.line;
    for (;;) {
      op.outputTypes.push_back(parseType());
      op.outputs.push_back(identifier("a value name"));
      if (!is(",")) break;
      advance();
    }
    expect("=");
    op.type = identifier("an operation name");
    expect("(");
    if (!is(")")) {
      for (;;) {
        std::string name = identifier("an argument name");
        expect("=");
        Argument value = parseValue();
        for (const auto& [existing, _] : op.arguments)
          if (existing == name) lexer_.fail(op.line, "argument '" + name + "' given twice");
        op.arguments.emplace_back(std::move(name), std::move(value));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    if (is("[")) {
      advance();
      if (!is("]")) {
        for (;;) {
          std::string name = identifier("an attribute name");
          expect("=");
          Argument value = parseValue();
          if (value.kind != Argument::Kind::literal) lexer_.fail(op.line, "attribute '" + name + "' must be a literal");
          op.attributes[name] = std::move(value.literal);
          if (!is(",")) break;
          advance();
        }
      }
      expect("]");
    }
    expect(";");
    return op;
  }

  TypeSpec parseType() {
    const Nest nest(*this);
    TypeSpec type;
    const std::string word = identifier("a type");
    if (word == "state") {
      expect("<");
      type = parseType();
      type.isState = true;
      expect(">");
      return type;
    }
    if (word == "tensor") {
      const int line = current_.line;
      expect("<");
      type.scalar = scalarType(identifier("an element type"));
      expect(",");
      expect("[");
      if (!is("]")) {
        for (;;) {
          if (current_.kind == Token::Kind::number) {
            type.dims.push_back(integer(current_.text));
            type.symbols.emplace_back();
            if (type.dims.back() < 0) failHere("negative dimension " + current_.text);
          } else if (current_.kind == Token::Kind::identifier || is("?")) {
            type.dims.push_back(-1);
            type.symbols.push_back(current_.text);
          } else {
            failHere("expected a dimension");
          }
          advance();
          if (!is(",")) break;
          advance();
        }
      }
      expect("]");
      expect(">");
      Shape fixed;
      for (auto d : type.dims)
        if (d >= 0) fixed.push_back(d);
      if (!checkedCount(fixed)) lexer_.fail(line, "a tensor type of more than 2^48 elements");
      return type;
    }
    type.scalar = scalarType(word);
    return type;
  }

  Argument parseValue() {
    const Nest nest(*this);
    Argument a;
    if (is("(")) {
      advance();
      a.kind = Argument::Kind::list;
      if (!is(")")) {
        for (;;) {
          a.items.push_back(parseValue());
          if (!is(",")) break;
          advance();
        }
      }
      expect(")");
      return a;
    }
    a.kind = Argument::Kind::literal;
    if (current_.kind == Token::Kind::number) {
      const std::string text = current_.text;
      advance();
      if (text.find_first_of(".eEn") == std::string::npos)
        a.literal = Tensor::scalarInt(toInt32(integer(text)));
      else
        a.literal = Tensor::scalar(number(text));
      return a;
    }
    if (current_.kind == Token::Kind::string) {
      a.literal = Tensor::string(current_.text);
      advance();
      return a;
    }
    if (current_.kind != Token::Kind::identifier) failHere("expected a value");
    if (current_.text == "true" || current_.text == "false") {
      a.literal = Tensor::boolean(current_.text == "true");
      advance();
      return a;
    }
    const bool typed = current_.text == "tensor" || (scalarTypeFromName(current_.text) && lookahead_.text == "(");
    if (!typed) {
      a.kind = Argument::Kind::variable;
      a.name = current_.text;
      advance();
      return a;
    }
    const int line = current_.line;
    TypeSpec type = parseType();
    for (auto d : type.dims)
      if (d < 0) lexer_.fail(line, "a literal needs a fixed shape");
    expect("(");
    a.literal = parseLiteralBody(type, line);
    expect(")");
    return a;
  }

  Tensor parseLiteralBody(const TypeSpec& type, int line) {
    const Shape shape(type.dims.begin(), type.dims.end());
    const std::int64_t expected = *checkedCount(shape);  // checked by parseType
    if (current_.kind == Token::Kind::identifier && current_.text == "BLOBFILE") {
      advance();
      expect("(");
      std::string path;
      std::uint64_t offset = 0;
      bool havePath = false, haveOffset = false;
      for (;;) {
        const std::string key = identifier("'path' or 'offset'");
        expect("=");
        if (key == "offset") {
          // uint64(N) or N, read as 64 bits.
          const bool wrapped = current_.kind == Token::Kind::identifier;
          if (wrapped) {
            advance();
            expect("(");
          }
          if (current_.kind != Token::Kind::number) failHere("expected a blob offset");
          const std::int64_t value = integer(current_.text);
          if (value < 0) failHere("negative blob offset");
          offset = static_cast<std::uint64_t>(value);
          haveOffset = true;
          advance();
          if (wrapped) expect(")");
          if (!is(",")) break;
          advance();
          continue;
        }
        Argument v = parseValue();
        if (v.kind != Argument::Kind::literal) lexer_.fail(line, "BLOBFILE arguments must be literals");
        if (key == "path" && v.literal.isString()) {
          path = v.literal.stringValue();
          havePath = true;
        } else if (key == "offset" && !v.literal.isString()) {
          offset = static_cast<std::uint64_t>(v.literal.scalarValue());
          haveOffset = true;
        } else {
          lexer_.fail(line, "unexpected BLOBFILE argument '" + key + "'");
        }
        if (!is(",")) break;
        advance();
      }
      expect(")");
      if (!havePath || !haveOffset) lexer_.fail(line, "BLOBFILE needs a path and an offset");
      if (!blobs_) lexer_.fail(line, "BLOBFILE values need a weights file");
      return blobs_->read(path, offset, type.scalar, shape, line);
    }
    if (type.scalar == ScalarType::string) {
      if (current_.kind != Token::Kind::string) failHere("expected a string");
      Tensor t = Tensor::string(current_.text);
      advance();
      return t;
    }
    std::vector<float> values;
    std::vector<std::int32_t> ints;
    const bool floating = isFloating(type.scalar);
    auto element = [&] {
      if (current_.kind == Token::Kind::number) {
        if (floating)
          values.push_back(number(current_.text));
        else
          ints.push_back(toInt32(integer(current_.text)));
      } else if (current_.kind == Token::Kind::identifier && (current_.text == "true" || current_.text == "false" ||
                                                              current_.text == "inf" || current_.text == "nan")) {
        const float v = current_.text == "true"    ? 1.0f
                        : current_.text == "false" ? 0.0f
                        : current_.text == "inf"   ? std::numeric_limits<float>::infinity()
                                                   : std::numeric_limits<float>::quiet_NaN();
        if (floating)
          values.push_back(v);
        else
          ints.push_back(static_cast<std::int32_t>(v));
      } else {
        failHere("expected a number");
      }
      advance();
    };
    auto nested = [&](auto&& self) -> void {
      const Nest nest(*this);
      if (is("[")) {
        advance();
        if (!is("]")) {
          for (;;) {
            self(self);
            if (!is(",")) break;
            advance();
          }
        }
        expect("]");
      } else {
        element();
      }
    };
    nested(nested);
    const auto count = static_cast<std::int64_t>(floating ? values.size() : ints.size());
    if (count != expected)
      lexer_.fail(line, std::to_string(count) + " values for a literal of " + std::to_string(expected) + " elements");
    if (floating) return Tensor(type.scalar, shape, std::move(values));
    return Tensor(type.scalar, shape, std::move(ints));
  }

  void skipBalanced() {
    int depth = 0;
    do {
      if (current_.kind == Token::Kind::end) failHere("unbalanced '['");
      if (is("[")) ++depth;
      if (is("]")) --depth;
      advance();
    } while (depth > 0);
  }

  ScalarType scalarType(const std::string& name) {
    auto t = scalarTypeFromName(name);
    if (!t) lexer_.fail(current_.line, "unknown element type '" + name + "'");
    return *t;
  }

  // Integer values are held in 32 bits: larger ones saturate (an "end" of
  // 2^63 - 1 still means "to the end").
  static std::int32_t toInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  }

  std::int64_t integer(const std::string& text) {
    std::int64_t v = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) lexer_.fail(current_.line, "bad integer '" + text + "'");
    return v;
  }

  float number(const std::string& text) {
    if (text == "inf" || text == "+inf") return std::numeric_limits<float>::infinity();
    if (text == "-inf") return -std::numeric_limits<float>::infinity();
    if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) lexer_.fail(current_.line, "bad number '" + text + "'");
    return v;
  }

  bool is(std::string_view punct) const { return current_.kind == Token::Kind::punct && current_.text == punct; }
  void advance() {
    current_ = std::move(lookahead_);
    lookahead_ = lexer_.next();
  }
  void expect(std::string_view punct) {
    if (!is(punct)) failHere("expected '" + std::string(punct) + "' but found " + describe(current_));
    advance();
  }
  void expectIdentifier(std::string_view word) {
    if (current_.kind != Token::Kind::identifier || current_.text != word)
      failHere("expected '" + std::string(word) + "' but found " + describe(current_));
    advance();
  }
  std::string identifier(const char* what) {
    if (current_.kind != Token::Kind::identifier)
      failHere(std::string("expected ") + what + " but found " + describe(current_));
    std::string text = current_.text;
    advance();
    return text;
  }
  [[noreturn]] void failHere(const std::string& reason) { lexer_.fail(current_.line, reason); }

  // Types, lists and literals nest; nesting deeper than this is refused
  // rather than recursed into.
  static constexpr int kMaxNesting = 64;
  struct Nest {
    explicit Nest(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting)
        parser.failHere("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    ~Nest() { --parser.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    Parser& parser;
  };

  Lexer lexer_;
  BlobReader* blobs_;
  Token current_;
  Token lookahead_;
  int depth_ = 0;
};

}  // namespace

Program parseProgram(const std::string& text, const std::string& fileLabel, BlobReader* blobs) {
  return Parser(text, fileLabel, blobs).parse();
}

}  // namespace mlrt::detail
