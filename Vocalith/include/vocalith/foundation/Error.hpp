// The common base of every Vocalith error, and the helper that writes the
// case-to-text boilerplate once.
//
// An error type is an enumeration of cases, each with a fixed description. A
// type derives from ErrorInfo<Self, Kind>, declares `std::string describe()
// const` (the text of its current case) and builds its cases with make():
//
//   class FooError : public ErrorInfo<FooError, FooErrorKind> {
//    public:
//     static FooError broken(std::string why) {
//       return make(Kind::broken, [&](FooError& e) { e.why_ = std::move(why); });
//     }
//     static FooError missing() { return make(Kind::missing); }
//     std::string describe() const;
//    private:
//     using ErrorInfo::ErrorInfo;
//     friend ErrorInfo;
//     std::string why_;
//   };
//
// Callers catch one type, or `vocalith::Error` for any of them.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vocalith {

class Error : public std::exception {
 public:
  // The fixed English text of the case, as shown to users.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 protected:
  Error() = default;
  void setDescription(std::string text) { description_ = std::move(text); }

 private:
  std::string description_;
};

template <typename Derived, typename KindType>
class ErrorInfo : public Error {
 public:
  using Kind = KindType;
  Kind kind() const noexcept { return kind_; }

 protected:
  explicit ErrorInfo(Kind kind) : kind_(kind) {}

  // One error of case `kind`: `fill` sets the case's fields, then the
  // description is fixed from Derived::describe().
  template <typename Fill>
  static Derived make(Kind kind, Fill&& fill) {
    Derived error(kind);
    std::forward<Fill>(fill)(error);
    error.setDescription(error.describe());
    return error;
  }
  static Derived make(Kind kind) {
    Derived error(kind);
    error.setDescription(error.describe());
    return error;
  }

 private:
  Kind kind_;
};

}  // namespace vocalith
