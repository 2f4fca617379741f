// Tiny prediction and joint networks for the decoder tests, written with the
// runtime's bundle writer so that they run through the real model path.
//
// The scripted prediction network projects a token to 640 copies of its id
// and adds 1 to every hidden-state value per run, so a test can read the
// last token fed from the projection and count the runs from the state.
// The scripted joint network answers from a table keyed by (frame, last
// token): the frame index is read from value 0 of the encoder step (the test
// encoder output holds t there), the last token from value 0 of the decoder step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mlrt/Model.hpp"
#include "mlrt/MultiArray.hpp"

namespace vocalith::testsupport {

// A folder under the temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct JointRow {
  std::int64_t frame;
  std::int64_t lastToken;
  std::int64_t token;
  float probability;
  std::int64_t bin;
};

struct JointAnswer {
  std::int64_t token;
  float probability;
  std::int64_t bin;
};

// `projectionShape`: [1, 640, 1] or [1, 1, 640] (another width for a network that does not fit).
std::shared_ptr<mlrt::Model> scriptedPredictionNetwork(const std::filesystem::path& folder, std::int64_t layers = 2,
                                                       const mlrt::Shape& projectionShape = {1, 640, 1});
std::shared_ptr<mlrt::Model> scriptedJoint(const std::filesystem::path& folder, const std::vector<JointRow>& rows,
                                           JointAnswer otherwise, std::int64_t encoderHidden = 1024);

// One joint output: its name, element type, shape and the single value it holds.
struct ConstantOutput {
  std::string name;
  bool isInt;
  mlrt::Shape shape;
  float value;
};
// A joint network that gives the same outputs whatever it is asked.
std::shared_ptr<mlrt::Model> constantJoint(const std::filesystem::path& folder,
                                           const std::vector<ConstantOutput>& outputs,
                                           std::int64_t encoderHidden = 1024);

// A float32 [1, hidden, frames] encoder output (or [1, frames, hidden] when
// timeFirst) holding the frame index t at hidden position 0 of frame t.
mlrt::MultiArrayPtr frameIndexEncoderOutput(std::int64_t frames, std::int64_t hidden = 1024, bool timeFirst = false);

}  // namespace vocalith::testsupport
