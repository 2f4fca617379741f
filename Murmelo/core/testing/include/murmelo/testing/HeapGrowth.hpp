// How much the heap grows per round of something the app repeats (a
// dictation, a window opened and closed): the bounded tests of growth.
#pragma once

#include <cstddef>

#include "support/function_ref.hpp"

namespace murmelo::testing {

// The bytes the process has allocated and not freed: malloc's own count over
// every arena and its mapped blocks, or the sanitizer's where one replaces
// malloc.
std::size_t heapInUse();

// Runs `round` `warmUp` times (caches fill, first uses settle), then `rounds`
// times more; the heap's growth over those, in bytes per round (negative when
// it shrank): the lesser of the two halves' growth, so that a table somewhere
// that doubles once counts for nothing, while what each round keeps shows in
// both.
double heapGrowthPerRound(int warmUp, int rounds, support::function_ref<void()> round);

}  // namespace murmelo::testing
