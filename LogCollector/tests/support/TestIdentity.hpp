// Sets the app identity for one scope and puts the previous one back.
#pragma once

#include "logcollector/AppFacts.hpp"

namespace logcollector::testing {

class ScopedAppIdentity {
 public:
  explicit ScopedAppIdentity(AppIdentity identity) : saved_(appIdentity()) { setAppIdentity(std::move(identity)); }
  ~ScopedAppIdentity() { setAppIdentity(saved_); }
  ScopedAppIdentity(const ScopedAppIdentity&) = delete;
  ScopedAppIdentity& operator=(const ScopedAppIdentity&) = delete;

 private:
  AppIdentity saved_;
};

}  // namespace logcollector::testing
