#pragma once

// Internal: the deserializer that reads straight from JSON text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "garrul/core/json/deserializer.hpp"

namespace garrul::core::json::detail {

// Reads straight from JSON text, one token at a time, so that the first error in reading order
// is the one reported, with the line and column where reading stopped.
class TextDeserializer final : public Deserializer {
 public:
  explicit TextDeserializer(std::string_view text, int max_depth = kMaxDepth) noexcept
      : p_(text.data()), n_(text.size()), max_depth_(max_depth) {}

  bool from_text() const noexcept override { return true; }
  ReadResult<Kind> peek() override;
  ReadStatus null() override;
  ReadResult<bool> boolean() override;
  ReadResult<Number> number() override;
  ReadResult<std::string> string() override;
  ReadStatus enter_object() override;
  ReadResult<bool> next_key(std::string& key) override;
  ReadStatus enter_array() override;
  ReadResult<bool> next_element() override;
  ReadResult<Value> take(bool canonical) override;
  ReadStatus skip() override;
  void locate(ReadError& error) override;

  // Only blanks may follow the value.
  ReadStatus end();
  // Positions the error at the next character (where the offending token starts).
  void locate_next(ReadError& error);

 private:
  struct Frame {
    bool object;
    bool first;
  };

  ReadStatus prepare();  // the pending colon of a member, then blanks
  char skip_blanks() noexcept;
  ReadError error_at(std::size_t index, std::string message) const;
  ReadError err(std::string message) const { return error_at(i_, std::move(message)); }
  ReadError peek_err(std::string message) const { return error_at(i_ + 1 < n_ ? i_ + 1 : n_, std::move(message)); }
  ReadStatus ident(std::string_view rest);
  ReadStatus parse_number(Number& out);
  ReadStatus parse_string_body(std::string& out);
  ReadStatus parse_unicode_escape(std::string& out);
  ReadResult<unsigned> hex4();
  ReadStatus parse_value(Value& out, bool canonical);

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 0;
  int max_depth_ = kMaxDepth;
  bool pending_colon_ = false;
  std::vector<Frame> frames_;
};

}  // namespace garrul::core::json::detail
