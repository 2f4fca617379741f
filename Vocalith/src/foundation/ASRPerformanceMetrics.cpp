/*
 * Renders transcription performance figures as readable text and converts them to and from JSON.
 * The member functions handle whole documents, while the json_coding functions work on a value at
 * a given path, so another type can nest the metrics inside its own JSON. The key names in encode
 * and decodePerformanceMetrics must stay the same on both sides.
 */
#include "vocalith/foundation/ASRPerformanceMetrics.hpp"

#include <fmt/format.h>

#include "foundation/JsonCoding.hpp"

namespace vocalith {

std::string ASRPerformanceMetrics::summary() const {
  // "N/A" keeps a missing measurement apart from a measured 0.0%.
  std::string gpu = gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : std::string("N/A");
  return fmt::format(
      "Performance Metrics:\n"
      "- Preprocessor: {:.3f}s\n"
      "- Encoder: {:.3f}s\n"
      "- Decoder: {:.3f}s\n"
      "- Total: {:.3f}s\n"
      "- RTFx: {:.1f}x real-time\n"
      "- Peak Memory: {:.1f} MB\n"
      "- GPU Utilization: {}",
      preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB, gpu);
}

std::string ASRPerformanceMetrics::toJson() const { return json_coding::encode(*this, "").dump(); }

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(std::string_view json) {
  return json_coding::decodePerformanceMetrics(json_coding::parseObject(json), "");
}

namespace json_coding {

// path is where this object sits in the enclosing document, empty at the root; member() extends it
// with the name of each field.
Json encode(const ASRPerformanceMetrics& m, const std::string& path) {
  Json out = Json::object();
  out["preprocessorTime"] = number(m.preprocessorTime, member(path, "preprocessorTime"));
  out["encoderTime"] = number(m.encoderTime, member(path, "encoderTime"));
  out["decoderTime"] = number(m.decoderTime, member(path, "decoderTime"));
  out["totalProcessingTime"] = number(m.totalProcessingTime, member(path, "totalProcessingTime"));
  out["rtfx"] = number(m.rtfx, member(path, "rtfx"));
  out["peakMemoryMB"] = number(m.peakMemoryMB, member(path, "peakMemoryMB"));
  // Without a value the key is left out, which the decoder reads back as an empty optional.
  if (m.gpuUtilization) out["gpuUtilization"] = number(*m.gpuUtilization, member(path, "gpuUtilization"));
  return out;
}

ASRPerformanceMetrics decodePerformanceMetrics(const Json& value, const std::string& path) {
  const ObjectReader in(asObject(value, path), path);
  ASRPerformanceMetrics m;
  m.preprocessorTime = asDouble(in.required("preprocessorTime"), in.path("preprocessorTime"));
  m.encoderTime = asDouble(in.required("encoderTime"), in.path("encoderTime"));
  m.decoderTime = asDouble(in.required("decoderTime"), in.path("decoderTime"));
  m.totalProcessingTime = asDouble(in.required("totalProcessingTime"), in.path("totalProcessingTime"));
  // This and the two memory and GPU figures are read as float, the four times above as double.
  m.rtfx = asFloat(in.required("rtfx"), in.path("rtfx"));
  m.peakMemoryMB = asFloat(in.required("peakMemoryMB"), in.path("peakMemoryMB"));
  if (const Json* gpu = in.optional("gpuUtilization")) m.gpuUtilization = asFloat(*gpu, in.path("gpuUtilization"));
  return m;
}

}  // namespace json_coding
}  // namespace vocalith
