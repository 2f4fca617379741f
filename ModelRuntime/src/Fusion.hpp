// Load-time fusion of a product with the operations around it that BLAS can
// do as part of the product: a transpose of an operand or of the result (a
// row stride), a multiplication by a scalar (alpha) and an addition (adding
// onto the result). The fused operations and their passes over memory go.
#pragma once

#include <vector>

#include "Program.hpp"

namespace mlrt::detail {

// `operations` have their slots resolved; `constants` holds the value of each
// constant slot (empty for others), `slotTypes` the declared type of each
// slot; `outputSlots` are the function's outputs.
// Fused operations are removed; a product takes the place of the last
// operation fused into it.
void fuseProducts(std::vector<Operation>& operations, const std::vector<Tensor>& constants,
                  const std::vector<TypeSpec>& slotTypes, const std::vector<int>& outputSlots);

}  // namespace mlrt::detail
