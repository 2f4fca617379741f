// Autostart entries as people write them, and as they get them wrong: the
// ways of quoting the models folder, field codes, switches, desktops, Path,
// TryExec, line ends, a byte-order mark, continued lines, bytes that are not
// UTF-8. Each names the scratch home's root @ROOT@.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace murmelo_autostart {

class EntryMaker {
 public:
  explicit EntryMaker(std::uint64_t seed) : rng_(seed) {}

  std::string next();

 private:
  bool chance(double p);
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[rng_() % items.size()];
  }
  std::string quoted(const std::string& word);
  std::string execValue();
  std::vector<std::string> body();

  std::mt19937_64 rng_;
};

}  // namespace murmelo_autostart
