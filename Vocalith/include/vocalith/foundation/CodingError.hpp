// What the errors of reading and writing records in their JSON form share:
// the case, the path of the value concerned and what was wrong with it.
#pragma once

#include <string>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

template <typename Derived, typename KindType>
class CodingError : public ErrorInfo<Derived, KindType> {
 public:
  // The value's path ("tokenTimings[1].confidence"; empty: the whole document).
  const std::string& codingPath() const { return codingPath_; }
  // What was wrong with it; may be empty.
  const std::string& detail() const { return detail_; }

 protected:
  CodingError(KindType kind, std::string codingPath, std::string detail)
      : ErrorInfo<Derived, KindType>(kind), codingPath_(std::move(codingPath)), detail_(std::move(detail)) {}

  // A sentence, then the detail and the path where there are any.
  std::string located(std::string sentence) const {
    if (!detail_.empty()) sentence += " " + detail_;
    if (!codingPath_.empty()) sentence += " (at " + codingPath_ + ")";
    return sentence;
  }

 private:
  std::string codingPath_;
  std::string detail_;
};

}  // namespace vocalith
