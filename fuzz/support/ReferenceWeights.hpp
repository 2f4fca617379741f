// The stored constants that the program-text target keeps in its fixed
// weights file, one of each type a weights file holds. Seed programs declare
// the same constants first, in this order, so that their BLOBFILE offsets
// point at these blobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mlrt/BundleWriter.hpp"

namespace murmelo::fuzz {

struct ReferenceConstants {
  mlrt::Var fp32;  // [8, 4]
  mlrt::Var fp16;  // [4, 8]
  mlrt::Var int32;
  mlrt::Var int16;
  mlrt::Var uint16;
  mlrt::Var int8;
  mlrt::Var uint8;  // each [32]
};

inline ReferenceConstants addReferenceConstants(mlrt::BundleWriter& w) {
  std::vector<float> floats(32);
  std::vector<std::int32_t> ints(32);
  for (int i = 0; i < 32; ++i) {
    floats[static_cast<std::size_t>(i)] = static_cast<float>(i - 16) / 8.0f;
    ints[static_cast<std::size_t>(i)] = i - 16;
  }
  std::vector<std::int32_t> unsignedInts(32);
  for (int i = 0; i < 32; ++i) unsignedInts[static_cast<std::size_t>(i)] = i;
  using mlrt::ScalarType;
  using mlrt::Tensor;
  return {
      w.constant("ref_fp32", Tensor::floats(floats, {8, 4})),
      w.constant("ref_fp16", Tensor::floats(floats, {4, 8}, ScalarType::fp16)),
      w.constant("ref_int32", Tensor::ints(ints, {32})),
      w.constant("ref_int16", Tensor::ints(ints, {32}, ScalarType::int16)),
      w.constant("ref_uint16", Tensor::ints(unsignedInts, {32}, ScalarType::uint16)),
      w.constant("ref_int8", Tensor::ints(ints, {32}, ScalarType::int8)),
      w.constant("ref_uint8", Tensor::ints(unsignedInts, {32}, ScalarType::uint8)),
  };
}

}  // namespace murmelo::fuzz
