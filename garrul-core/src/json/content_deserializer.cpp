/*
 * Walks a value tree already held in memory and hands out its parts through the `Deserializer`
 * calls. `current_` points at the value to be read next: the scalar reads, `take`, `skip` and the
 * two enter calls clear it, and `next_key` or `next_element` sets it again. Strings, keys and
 * taken values are moved out, so the tree is used up by the reading.
 */
#include "json/content_deserializer.hpp"

namespace garrul::core::json::detail {

ReadResult<Kind> ContentDeserializer::peek() {
  switch (current_->type()) {
    case Value::Type::Null: return Kind::Null;
    case Value::Type::Bool: return Kind::Bool;
    case Value::Type::Int:
    case Value::Type::UInt:
    case Value::Type::Double: return Kind::Number;
    case Value::Type::String: return Kind::String;
    case Value::Type::Array: return Kind::Array;
    case Value::Type::Object: return Kind::Object;
  }
  return Kind::Null;
}

ReadStatus ContentDeserializer::null() {
  current_ = nullptr;
  return {};
}

ReadResult<bool> ContentDeserializer::boolean() {
  // The result of `as_bool` is dereferenced without a test, so `peek` must have answered `Bool`
  // first.
  bool b = *current_->as_bool();
  current_ = nullptr;
  return b;
}

ReadResult<Number> ContentDeserializer::number() {
  Number n;
  // Unsigned is tried before signed; what is neither must be a double.
  if (const auto* u = current_->as_uint()) {
    n.type = Number::Type::UInt;
    n.u = *u;
  } else if (const auto* i = current_->as_int()) {
    n.type = Number::Type::Int;
    n.i = *i;
  } else {
    n.type = Number::Type::Double;
    n.d = *current_->as_double();
  }
  current_ = nullptr;
  return n;
}

ReadResult<std::string> ContentDeserializer::string() {
  std::string s = std::move(*current_->as_string());
  current_ = nullptr;
  return s;
}

ReadStatus ContentDeserializer::enter_object() {
  frames_.push_back({current_, 0});
  current_ = nullptr;
  return {};
}

ReadStatus ContentDeserializer::enter_array() {
  frames_.push_back({current_, 0});
  current_ = nullptr;
  return {};
}

ReadResult<bool> ContentDeserializer::next_key(std::string& key) {
  Frame& frame = frames_.back();
  Object& members = *frame.container->as_object();
  // The frame is dropped together with the answer `false`, so the next step concerns the enclosing
  // container.
  if (frame.index == members.size()) {
    frames_.pop_back();
    return false;
  }
  Member& m = members[frame.index++];
  key = std::move(m.first);
  current_ = &m.second;
  return true;
}

ReadResult<bool> ContentDeserializer::next_element() {
  Frame& frame = frames_.back();
  Array& items = *frame.container->as_array();
  if (frame.index == items.size()) {
    frames_.pop_back();
    return false;
  }
  current_ = &items[frame.index++];
  return true;
}

ReadResult<Value> ContentDeserializer::take(bool canonical) {
  Value v = std::move(*current_);
  current_ = nullptr;
  if (canonical) v.canonicalize();
  return v;
}

ReadStatus ContentDeserializer::skip() {
  current_ = nullptr;
  return {};
}

}  // namespace garrul::core::json::detail
