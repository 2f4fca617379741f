// What the synthesizer reads of a model's description and of its folder.
#include <system_error>

#include "mlrt/Model.hpp"
#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

// Reads the last dimension the model declares for an input. The fallback is returned when the
// input is absent, is no multi-array, has fewer than two dimensions or ends in one that is not
// positive: a shape of [1, 200] gives 200, a shape of [200] the fallback.
std::int64_t lastDimension(const mlrt::Model& model, const std::string& input, std::int64_t fallback) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find(input);
  if (it == inputs.end() || !it->second.multiArrayConstraint) return fallback;
  const mlrt::Shape& shape = it->second.multiArrayConstraint->shape;
  if (shape.size() < 2 || shape.back() <= 0) return fallback;
  return shape.back();
}

}  // namespace

std::int64_t KokoroSynthesizer::inputIdsLength(const mlrt::Model& model) {
  return lastDimension(model, "input_ids", 124);
}

std::int64_t KokoroSynthesizer::refSWidth(const mlrt::Model& model) { return lastDimension(model, "ref_s", 256); }

std::int64_t KokoroSynthesizer::directorySize(const fs::path& folder) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, error);
  // A folder that cannot be opened counts as 0 bytes.
  if (error) return 0;
  std::int64_t total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code itemError;
    // The status of a link itself is taken, not that of its target, so linked files add nothing to
    // the total.
    const fs::file_status status = it->symlink_status(itemError);
    if (itemError || fs::is_directory(status) || !fs::is_regular_file(status)) continue;
    const std::uintmax_t size = it->file_size(itemError);
    if (!itemError) total += static_cast<std::int64_t>(size);
  }
  return total;
}

}  // namespace vocalith
