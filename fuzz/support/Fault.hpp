// Reports a broken property of a parser the way a crash is reported: the
// fuzzer keeps the input and the run fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace murmelo::fuzz {

[[noreturn]] inline void fault(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fault: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace murmelo::fuzz
