/*
 * Cuts interleaved audio arriving in pieces of varying size into blocks of one fixed size. push
 * calls the handler for each full block before it returns, and pending_ carries what is left over
 * to the next push.
 */
#include "murmelo/platform/audio/BlockAssembler.hpp"

#include <algorithm>

namespace murmelo::platform {

BlockAssembler::BlockAssembler(std::size_t blockFrames, std::uint32_t channels)
    : blockFrames_(blockFrames),
      channels_(std::max<std::uint32_t>(channels, 1)),
      blockValues_(blockFrames_ * channels_) {
  pending_.reserve(blockValues_);
}

void BlockAssembler::push(std::span<const float> interleaved,
                          support::function_ref<void(std::span<const float>)> onBlock) {
  // A torn frame at the end cannot be placed: whole frames only.
  interleaved = interleaved.first(interleaved.size() - interleaved.size() % channels_);
  if (!pending_.empty()) {
    // With blocks of 8 values, 6 pending and 5 arriving, take is 2; the other 3 go on below.
    const std::size_t take = std::min(blockValues_ - pending_.size(), interleaved.size());
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(take));
    interleaved = interleaved.subspan(take);
    if (pending_.size() < blockValues_) return;
    onBlock(pending_);
    pending_.clear();
  }
  while (interleaved.size() >= blockValues_) {
    onBlock(interleaved.first(blockValues_));
    interleaved = interleaved.subspan(blockValues_);
  }
  // Less than a block, and pending_ is empty by now.
  pending_.assign(interleaved.begin(), interleaved.end());
}

}  // namespace murmelo::platform
