// Parser of the program text, in every spelling the published bundles use:
//
//   program(1.3)
//   [buildInfo = dict<string, string>({{"coremlc-version", "..."}})]
//   {
//     func main<ios18>(tensor<fp32, [1, 4]> x, state<tensor<fp16, [2]>> s) {
//       tensor<fp32, [4, 4]> w = const()[name = string("w"), val = tensor<fp32, [4, 4]>(BLOBFILE(
//           path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
//       fp16 half = const()[name = string("half"), val = fp16(0x1p-1)];
//       tensor<fp32, [1, 4]> y = linear(x = x, weight = w)[name = string("y")];
//       write_state(data = v, input = s)[name = string("update")];
//     } -> (y);
//   }
//
// Older programs write scalars and strings as tensors without dimensions
// (`tensor<string, []>("w")`, `offset = tensor<uint64, []>(64)`), versions
// as `program(1.0)` and opsets as `<CoreML7>`; both forms are read.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "MilLexer.hpp"
#include "Program.hpp"
#include "Sizes.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt::detail {
namespace {

// Digits with an optional sign. A sign alone is refused, and so is empty text, where text[0] is
// the terminating null. "1.0" and "0x10" are not integers here and go to number() instead.
bool isIntegerText(const std::string& text) {
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// "inf", "infinity" and "nan" in any case, with an optional sign.
bool isSpecialFloat(std::string text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.erase(0, 1);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "inf" || text == "infinity" || text == "nan";
}

// Integer values are held in 32 bits: larger ones saturate (an "end" of
// 2^63 - 1 still means "to the end").
std::int32_t toInt32(std::int64_t v) {
  // For example, 3000000000 becomes 2147483647; a plain cast would wrap to a negative number.
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Recursive descent over two tokens: `current_` is the one being decided on and `lookahead_` the
// one after it. Methods start with their first token in `current_` and leave it on the first token
// they did not consume. Errors are thrown through the lexer, so no method returns a failure, and a
// failed parse yields no Program.
class Parser {
 public:
  // Fills both tokens before parsing starts. The lexer refers to `text` and `label` without
  // copying them, so they have to outlive the parser.
  Parser(const std::string& text, const std::string& label, BlobReader* blobs) : lexer_(text, label), blobs_(blobs) {
    current_ = lexer_.next();
    lookahead_ = lexer_.next();
  }

  Program parse() {
    Program program;
    expectIdentifier("program");
    expect("(");
    // The version is stored as text and not interpreted. A number such as 1.3 or an identifier
    // will do.
    if (current_.kind != Token::Kind::number && current_.kind != Token::Kind::identifier)
      failHere("expected a version");
    program.version = current_.text;
    advance();
    expect(")");
    if (is("[")) skipBalanced("[", "]");
    expect("{");
    while (!is("}")) {
      // Without this test a text that stops early would reach parseFunction and be reported as a
      // missing 'func'.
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
        // The name follows the type, and another pair is expected after each comma, so a trailing
        // comma is an error.
        TypeSpec type = parseType();
        std::string name = identifier("an input name");
        f.inputs.emplace_back(std::move(name), std::move(type));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    if (is("[")) skipBalanced("[", "]");
    expect("{");
    while (!is("}")) {
      if (current_.kind == Token::Kind::end) failHere("expected '}' to close function '" + f.name + "'");
      f.operations.push_back(parseOperation());
    }
    expect("}");
    // Outputs come after the body, as "-> (y);", so their names are known only once the operations
    // have been read.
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
    // Operations hold blocks, which hold operations again, so both count towards the nesting
    // limit.
    const Nest nest(*this);
    Operation op;
    op.line = current_.line;
    // An operation without outputs (write_state) starts with its name.
    const bool hasOutputs =
        !(current_.kind == Token::Kind::identifier && lookahead_.text == "(" && lookahead_.kind == Token::Kind::punct);
    // A name directly followed by '(' means no outputs, as in "write_state(". An output type is
    // followed by '<' or by the value's name, as in "tensor<" and "fp16 half", so one token of
    // lookahead settles it.
    if (hasOutputs) {
      for (;;) {
        op.outputTypes.push_back(parseType());
        op.outputs.push_back(identifier("a value name"));
        if (!is(",")) break;
        advance();
      }
      expect("=");
    }
    op.type = identifier("an operation name");
    expect("(");
    if (!is(")")) {
      for (;;) {
        std::string name = identifier("an argument name");
        expect("=");
        Argument value = parseValue();
        // Arguments are kept in the order written, so a duplicate has to be searched for. It is
        // reported at the line where the operation starts.
        for (const auto& [existing, _] : op.arguments)
          if (existing == name) lexer_.fail(op.line, "argument '" + name + "' given twice");
        op.arguments.emplace_back(std::move(name), std::move(value));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    if (is("[")) parseAttributes(op);
    // Control flow carries its blocks after the arguments (before or after
    // the attributes); the closing ';' may then be left out.
    while (startsBlock()) op.blocks.push_back(parseBlock());
    // Attributes can stand on either side of the blocks, and both places add to the same map. An
    // operation without blocks has to end in ';'.
    if (!op.blocks.empty()) {
      if (is("[")) parseAttributes(op);
      if (is(";")) advance();
      return op;
    }
    expect(";");
    return op;
  }

  void parseAttributes(Operation& op) {
    advance();
    if (!is("]")) {
      for (;;) {
        std::string name = identifier("an attribute name");
        expect("=");
        Argument value = parseValue();
        // Attributes the runtime does not use may hold any value.
        if (value.kind == Argument::Kind::literal) op.attributes[name] = std::move(value.literal);
        if (!is(",")) break;
        advance();
      }
    }
    expect("]");
  }

  // A block: `{`, or a block name followed by its inputs or its `{`.
  bool startsBlock() const {
    if (is("{")) return true;
    return current_.kind == Token::Kind::identifier && lookahead_.kind == Token::Kind::punct &&
           (lookahead_.text == "(" || lookahead_.text == "{");
  }

  //   [name] [(tensor<fp32, [1]> a, int32 i)] { operations } -> (outputs) [;]
  Block parseBlock() {
    const Nest nest(*this);
    Block block;
    block.line = current_.line;
    // The block's name is read over and not kept.
    if (current_.kind == Token::Kind::identifier) advance();
    if (is("(")) {
      advance();
      if (!is(")")) {
        for (;;) {
          TypeSpec type = parseType();
          std::string name = identifier("a block input name");
          block.inputs.emplace_back(std::move(name), std::move(type));
          if (!is(",")) break;
          advance();
        }
      }
      expect(")");
    }
    expect("{");
    while (!is("}")) {
      if (current_.kind == Token::Kind::end) failHere("expected '}' to close a block");
      block.operations.push_back(parseOperation());
    }
    expect("}");
    if (current_.kind != Token::Kind::arrow) failHere("expected '->' and the outputs of a block");
    advance();
    expect("(");
    if (!is(")")) {
      for (;;) {
        block.outputs.push_back(identifier("a block output name"));
        if (!is(",")) break;
        advance();
      }
    }
    expect(")");
    // A ';' after the outputs is left for parseOperation, which consumes it once the last block is
    // read.
    return block;
  }

  TypeSpec parseType() {
    const Nest nest(*this);
    TypeSpec type;
    const int line = current_.line;
    const std::string word = identifier("a type");
    // A state wraps another type: its content is parsed by the same method and then marked, so
    // state<tensor<fp16, [2]>> has the scalar and sizes of the inner tensor.
    if (word == "state") {
      expect("<");
      type = parseType();
      type.isState = true;
      expect(">");
      return type;
    }
    if (word == "tensor") {
      expect("<");
      type.scalar = scalarType(identifier("an element type"));
      expect(",");
      expect("[");
      if (!is("]")) {
        for (;;) {
          if (current_.kind == Token::Kind::number) {
            // `dims` and `symbols` grow together, so an index means the same dimension in both.
            // [n, 80] gives dims {-1, 80} and symbols {"n", ""}.
            type.dims.push_back(integer(current_.text));
            type.symbols.emplace_back();
            // Tested before advance(), while `current_` still holds the size that the message
            // quotes.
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
      // Open sizes are left out of the element count, because their -1 would spoil the product.
      Shape fixed;
      for (auto d : type.dims)
        if (d >= 0) fixed.push_back(d);
      if (!checkedCount(fixed)) lexer_.fail(line, "a tensor type of more than 2^48 elements");
      return type;
    }
    // A bare scalar type such as fp16 has no dimensions.
    type.scalar = scalarType(word);
    return type;
  }

  Argument parseValue() {
    const Nest nest(*this);
    Argument a;
    // A parenthesized list may be empty and may hold further lists; its items are parsed by this
    // same method.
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
      // Copied because advance() replaces `current_` before the text is converted.
      const std::string text = current_.text;
      advance();
      // The spelling decides the type of an untyped number: 1 becomes an integer scalar, while 1.0
      // and 0x1p-1 become floating ones.
      if (isIntegerText(text))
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
    // The lexer delivers an unsigned "inf" or "nan" as an identifier, so it has to be caught
    // before names are taken as references. Signed ones arrive as numbers above.
    if (isSpecialFloat(current_.text) && lookahead_.text != "(") {
      a.literal = Tensor::scalar(number(current_.text));
      advance();
      return a;
    }
    // Values of types the runtime has no tensors for (dictionaries and lists
    // in attributes) are read over and left empty.
    if ((current_.text == "dict" || current_.text == "list") && lookahead_.text == "<") {
      // Steps over the word so that skipBalanced starts on '<'. The content in parentheses is
      // skipped in the same way.
      advance();
      skipBalanced("<", ">");
      if (is("(")) skipBalanced("(", ")");
      a.literal = Tensor();
      return a;
    }
    // A scalar type name counts as a type only when '(' follows. Otherwise, as with a value that
    // happens to be called int32, it is a reference.
    const bool typed = current_.text == "tensor" || (scalarTypeFromName(current_.text) && lookahead_.text == "(");
    if (!typed) {
      a.kind = Argument::Kind::variable;
      a.name = current_.text;
      advance();
      return a;
    }
    const int line = current_.line;
    TypeSpec type = parseType();
    // Besides refusing shapes like [?, 4], this guarantees that the element count checked in
    // parseType covered every dimension, which parseLiteralBody relies on.
    for (auto d : type.dims)
      if (d < 0) lexer_.fail(line, "a literal needs a fixed shape");
    expect("(");
    a.literal = parseLiteralBody(type, line);
    expect(")");
    return a;
  }

  // The offset of a BLOBFILE: N, uint64(N) or tensor<uint64, []>(N), read as
  // 64 bits.
  std::uint64_t parseOffset() {
    // Going through parseValue would saturate the offset at 32 bits, turning 3000000000 into
    // 2147483647. The type in front is read over, and the counter remembers whether a ')' is owed.
    int parentheses = 0;
    if (current_.kind == Token::Kind::identifier) {
      parseType();
      expect("(");
      ++parentheses;
    }
    if (current_.kind != Token::Kind::number || !isIntegerText(current_.text) || current_.text[0] == '-')
      failHere("expected a blob offset");
    std::uint64_t value = 0;
    // These pointers look into the current token, so the conversion has to finish before
    // advance().
    const char* begin = current_.text.data() + (current_.text[0] == '+' ? 1 : 0);
    const char* end = current_.text.data() + current_.text.size();
    if (auto [at, ec] = std::from_chars(begin, end, value); ec != std::errc() || at != end)
      failHere("bad blob offset '" + current_.text + "'");
    advance();
    for (; parentheses > 0; --parentheses) expect(")");
    return value;
  }

  Tensor parseBlobFile(const TypeSpec& type, const Shape& shape, int line) {
    advance();
    expect("(");
    std::string path;
    std::uint64_t offset = 0;
    bool havePath = false, haveOffset = false;
    // The two arguments may come in either order. The flags record which were seen, since 0 can be
    // a real offset.
    for (;;) {
      const std::string key = identifier("'path' or 'offset'");
      expect("=");
      if (key == "offset") {
        offset = parseOffset();
        haveOffset = true;
      } else if (key == "path") {
        Argument v = parseValue();
        if (v.kind != Argument::Kind::literal || !v.literal.isString())
          lexer_.fail(line, "a BLOBFILE path must be a string");
        path = v.literal.stringValue();
        havePath = true;
      } else {
        lexer_.fail(line, "unexpected BLOBFILE argument '" + key + "'");
      }
      if (!is(",")) break;
      advance();
    }
    expect(")");
    if (!havePath || !haveOffset) lexer_.fail(line, "BLOBFILE needs a path and an offset");
    // A null reader is accepted as long as the program has no BLOBFILE value; the first one met
    // fails here.
    if (!blobs_) lexer_.fail(line, "BLOBFILE values need a weights file");
    return blobs_->read(path, offset, type.scalar, shape, line);
  }

  Tensor parseLiteralBody(const TypeSpec& type, int line) {
    const Shape shape(type.dims.begin(), type.dims.end());
    // For tensor<fp32, [4, 4]> this is 16. The optional has a value because the literal has no
    // open dimension left.
    const std::int64_t expected = *checkedCount(shape);  // checked by parseType
    if (current_.kind == Token::Kind::identifier && current_.text == "BLOBFILE")
      return parseBlobFile(type, shape, line);
    // A string literal is a single token and returns before the counting of numbers below.
    if (type.scalar == ScalarType::string) {
      if (current_.kind != Token::Kind::string) failHere("expected a string");
      Tensor t = Tensor::string(current_.text);
      advance();
      return t;
    }
    // Only one of the two vectors ends up in the tensor. For floating types each element goes into
    // `values`; for the others each goes into `ints`, and `values` may then be shorter.
    std::vector<float> values;
    std::vector<std::int32_t> ints;
    const bool floating = isFloating(type.scalar);
    auto element = [&] {
      // A reference to the current token, so the advance() at the end of this lambda has to stay
      // after the last use of `text`.
      const std::string& text = current_.text;
      if (current_.kind == Token::Kind::identifier && (text == "true" || text == "false")) {
        values.push_back(text == "true" ? 1.0f : 0.0f);
        ints.push_back(text == "true" ? 1 : 0);
      } else if (current_.kind == Token::Kind::number || isSpecialFloat(text)) {
        // Whole numbers for integer types bypass float, which would round values above 2^24:
        // 16777217 would turn into 16777216.
        if (!floating && isIntegerText(text)) {
          ints.push_back(toInt32(integer(text)));
        } else {
          const float v = number(text);
          values.push_back(v);
          // A fractional value in an integer literal is cut as a cast would.
          ints.push_back(std::isnan(v)
                             ? 0
                             : toInt32(static_cast<std::int64_t>(std::clamp(static_cast<double>(v), -9.2e18, 9.2e18))));
        }
      } else {
        failHere("expected a number");
      }
      advance();
    };
    // Brackets set no structure of their own: elements are appended in reading order, so [[1, 2],
    // [3, 4]] and [1, 2, 3, 4] fill a [2, 2] tensor alike. A single element needs no brackets. The
    // lambda receives itself as `self` in order to recurse.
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
    // With brackets flattened, the total is what ties the values to the shape: three values for
    // [2, 2] are refused.
    if (count != expected)
      lexer_.fail(line, std::to_string(count) + " values for a literal of " + std::to_string(expected) + " elements");
    if (floating) return Tensor(type.scalar, shape, std::move(values));
    return Tensor(type.scalar, shape, std::move(ints));
  }

  // Skips from an opening token to its matching closing one.
  void skipBalanced(std::string_view open, std::string_view close) {
    // Counts one kind of bracket and ignores the rest. Brackets inside quotes do no harm, since
    // they are part of a string token. Callers make sure that `current_` is the opening token.
    int depth = 0;
    do {
      if (current_.kind == Token::Kind::end) failHere("unbalanced '" + std::string(open) + "'");
      if (is(open)) ++depth;
      if (is(close)) --depth;
      advance();
    } while (depth > 0);
  }

  ScalarType scalarType(const std::string& name) {
    auto t = scalarTypeFromName(name);
    if (!t) lexer_.fail(current_.line, "unknown element type '" + name + "'");
    return *t;
  }

  std::int64_t integer(const std::string& text) {
    std::int64_t v = 0;
    // The '+' is skipped because from_chars refuses it.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
    // Too large a number is not an error: it saturates at the 64-bit limit on its own side of
    // zero, and toInt32 can reduce it further.
    if (ec == std::errc::result_out_of_range)
      return text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (ec != std::errc() || end != text.data() + text.size()) lexer_.fail(current_.line, "bad integer '" + text + "'");
    return v;
  }

  // Decimal and hexadecimal floats, infinities and NaN.
  float number(const std::string& text) {
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    // The text has to be consumed to its last character. A magnitude too large for float is not
    // refused, since strtof then returns infinity.
    if (text.empty() || end != text.c_str() + text.size()) lexer_.fail(current_.line, "bad number '" + text + "'");
    return v;
  }

  bool is(std::string_view punct) const { return current_.kind == Token::Kind::punct && current_.text == punct; }
  void advance() {
    // Moves the window by one token. The lexer runs one token ahead, so an unreadable character is
    // reported before the token in front of it has been parsed.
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
    // Copied before advance(), which replaces the token.
    std::string text = current_.text;
    advance();
    return text;
  }
  [[noreturn]] void failHere(const std::string& reason) { lexer_.fail(current_.line, reason); }

  // Types, lists and literals nest; nesting deeper than this is refused
  // rather than recursed into.
  static constexpr int kMaxNesting = 64;
  // Counts one level for the lifetime of a scope, so returns and exceptions give the level back.
  // The 64th level is accepted and the 65th throws. The count is shared by operations, blocks,
  // types, values and bracketed literals, whichever way they are mixed.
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

// The parser is a temporary that lives until parse() returns, so its references to `text` and
// `fileLabel` stay valid. `blobs` may be null for a program without BLOBFILE values.
Program parseProgram(const std::string& text, const std::string& fileLabel, BlobReader* blobs) {
  return Parser(text, fileLabel, blobs).parse();
}

}  // namespace mlrt::detail
