#include "JsonFile.hpp"

#include <fstream>
#include <sstream>

#include "mlrt/ModelError.hpp"

namespace mlrt::detail {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ModelError(ModelError::Kind::invalidBundle, "cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

nlohmann::json parseJson(const std::string& text) {
  return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxJsonNesting)
      throw nlohmann::json::other_error::create(
          501, "values nested deeper than " + std::to_string(kMaxJsonNesting) + " levels", nullptr);
    return true;
  });
}

}  // namespace mlrt::detail
