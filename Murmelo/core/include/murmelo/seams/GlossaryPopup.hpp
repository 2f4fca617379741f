// The Add to Glossary popup, one per process.
#pragma once

#include <string>

namespace murmelo {

class GlossarySettings;

// Main thread only.
class GlossaryPopup {
 public:
  virtual ~GlossaryPopup() = default;
  // Shows the popup with `initialHeard` as the heard form and the cursor in
  // the replacement field; saving goes to `glossary.addOrUpdate`.
  virtual void show(const std::string& initialHeard, GlossarySettings& glossary) = 0;
};

}  // namespace murmelo
