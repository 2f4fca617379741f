// The "Add to Murmelo Glossary" command that other applications offer.
#pragma once

namespace murmelo {

class GlossaryServiceProvider;

// Main thread only.
class ServicesRegistration {
 public:
  virtual ~ServicesRegistration() = default;
  // Makes `provider` the answer to the command; it outlives the registration.
  virtual void setServicesProvider(GlossaryServiceProvider& provider) = 0;
  // Asks the system to refresh its Services menus (nothing to do where none exist).
  virtual void updateDynamicServices() = 0;
};

}  // namespace murmelo
