// Floating notes: the delivery of last resort, one small always-on-top
// panel per text.
#pragma once

#include <cstddef>
#include <string>

namespace murmelo {

// Main thread only.
class FloatingNotes {
 public:
  virtual ~FloatingNotes() = default;
  // Opens a new note showing `text`.
  virtual void show(const std::string& text) = 0;
  virtual void closeAll() = 0;
  virtual std::size_t openCount() const = 0;
};

}  // namespace murmelo
