#pragma once

// Internal: the deserializer over members that a record reader has buffered as a value tree.

#include <cstddef>
#include <string>
#include <vector>

#include "garrul/core/json/deserializer.hpp"

namespace garrul::core::json::detail {

// Reads buffered members: a value tree held in document order, consumed as it is read.
class ContentDeserializer final : public Deserializer {
 public:
  explicit ContentDeserializer(Value& root) noexcept : current_(&root) {}

  bool from_text() const noexcept override { return false; }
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
  void locate(ReadError&) override {}

 private:
  struct Frame {
    Value* container;
    std::size_t index;
  };
  Value* current_;
  std::vector<Frame> frames_;
};

}  // namespace garrul::core::json::detail
