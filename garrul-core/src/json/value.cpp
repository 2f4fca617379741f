/*
 * Keeps object members sorted by key with one entry per key, the order find relies on for its
 * binary search; the constructor establishes it and canonicalize restores it through a whole tree.
 */
#include "garrul/core/json/value.hpp"

#include <algorithm>

namespace garrul::core::json {

void canonicalize_members(Object& members) {
  bool ordered = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // The strict comparison makes equal neighbours count as unordered, so duplicates reach the
    // pass below too.
    if (!(members[i - 1].first < members[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  // Stability keeps equal keys in input order: b:1, a:2, b:3 ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
  // Of a run of equal keys the last one (the later duplicate) stays.
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    // Skipped while nothing has been dropped, to avoid moving a member onto itself.
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  members.resize(out);
}

Value::Value(Object o) : v_(std::move(o)) { canonicalize_members(*std::get_if<Object>(&v_)); }

const Value* Value::find(std::string_view key) const noexcept {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  auto it = std::lower_bound(members->begin(), members->end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members->end() || it->first != key) return nullptr;
  return &it->second;
}

void Value::canonicalize() {
  if (Array* items = as_array()) {
    for (Value& item : *items) item.canonicalize();
  } else if (Object* members = as_object()) {
    for (Member& m : *members) m.second.canonicalize();
    canonicalize_members(*members);
  }
}

}  // namespace garrul::core::json
