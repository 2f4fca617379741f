#pragma once

// Identifiers of the conversation core: each a distinct type holding one UUID, never converted
// into one another implicitly.

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "garrul/core/result.hpp"
#include "garrul/core/uuid.hpp"

namespace garrul::core {

template <class Tag>
class Id {
 public:
  constexpr Id() noexcept = default;
  explicit constexpr Id(const Uuid& uuid) noexcept : uuid_(uuid) {}

  // A fresh random version-4 identifier.
  static Id create() { return Id(Uuid::new_v4()); }
  static Result<Id, std::string> parse(std::string_view text) {
    auto uuid = Uuid::parse(text);
    if (!uuid) return fail(std::move(uuid).error());
    return Id(*uuid);
  }

  const Uuid& uuid() const noexcept { return uuid_; }
  // The 36-character lowercase hyphenated text.
  std::string to_string() const { return uuid_.to_string(); }
  // The diagnostic form, as in SessionId(67e55044-10b1-426f-9247-bb680e5fe0c8).
  std::string debug_string() const {
    std::string out(Tag::kName);
    out += '(';
    uuid_.append_to(out);
    out += ')';
    return out;
  }

  friend constexpr auto operator<=>(const Id&, const Id&) noexcept = default;
  friend constexpr bool operator==(const Id&, const Id&) noexcept = default;

 private:
  Uuid uuid_;
};

}  // namespace garrul::core

template <class Tag>
struct std::hash<garrul::core::Id<Tag>> {
  std::size_t operator()(const garrul::core::Id<Tag>& id) const noexcept { return garrul::core::UuidHash{}(id.uuid()); }
};
