// Cuts a stream of interleaved frames, arriving in pieces of any size, into
// blocks of an exact frame count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/function_ref.hpp"

namespace murmelo::platform {

// Not thread safe: used by one capture thread at a time.
class BlockAssembler {
 public:
  BlockAssembler(std::size_t blockFrames, std::uint32_t channels);

  // Appends whole frames; `onBlock` gets every block completed by them, in
  // order. Whole blocks in `interleaved` are passed on without a copy.
  void push(std::span<const float> interleaved, support::function_ref<void(std::span<const float>)> onBlock);
  // The frames short of a whole block, interleaved.
  std::span<const float> remainder() const { return {pending_.data(), pending_.size()}; }
  void clear() { pending_.clear(); }

  std::size_t blockFrames() const { return blockFrames_; }
  std::uint32_t channels() const { return channels_; }

 private:
  std::size_t blockFrames_;
  std::uint32_t channels_;
  std::size_t blockValues_;
  std::vector<float> pending_;
};

}  // namespace murmelo::platform
