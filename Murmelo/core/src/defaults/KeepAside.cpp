#include "murmelo/defaults/KeepAside.hpp"

#include <array>
#include <ctime>

namespace murmelo {

std::string keepAside(UserDefaults& defaults, std::string_view key, const DefaultsValue& value) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &local);
  const std::string base = std::string(key) + ".damaged-" + stamp.data();
  std::string aside = base;
  for (int n = 2; defaults.value(aside); ++n) aside = base + "-" + std::to_string(n);
  defaults.set(aside, value);
  return aside;
}

}  // namespace murmelo
