/*
 * Turns a captured exception into text by rethrowing it, so that the first matching handler picks
 * the wording; a null pointer gives an empty string.
 */
#include "murmelo/foundation/ErrorText.hpp"

#include "vocalith/foundation/Error.hpp"

namespace murmelo {

std::string localizedDescription(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const vocalith::Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "The operation couldn\u2019t be completed.";
  }
}

}  // namespace murmelo
