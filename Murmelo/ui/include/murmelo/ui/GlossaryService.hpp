// The "Add to Murmelo Glossary" command on Linux: the method AddToGlossary()
// of the interface "com.kelvra.murmelo.Services" at /com/kelvra/murmelo on
// the session bus, under the app's bus name. It reads the X PRIMARY selection
// (the text selected in any application) and hands it to the glossary's
// service provider, which opens the popup; with no text it answers the error
// "No text was provided.", and a selection over kMaxGlossarySelection is
// refused with an error that says so. `murmelo --add-to-glossary` (the
// desktop action) calls it and prints the error; with no app running, it
// starts one as a login would. Linux has no Services menu to refresh.
#pragma once

#include <QDBusConnection>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "murmelo/seams/ServicesRegistration.hpp"

namespace murmelo::ui {

inline constexpr const char* kBusName = "com.kelvra.murmelo";
inline constexpr const char* kServicesInterface = "com.kelvra.murmelo.Services";
inline constexpr const char* kServicesPath = "/com/kelvra/murmelo";
inline constexpr const char* kAddToGlossaryMethod = "AddToGlossary";
inline constexpr const char* kNoTextErrorName = "com.kelvra.murmelo.Error.NoText";
inline constexpr const char* kTooLongErrorName = "com.kelvra.murmelo.Error.SelectionTooLong";

// The X PRIMARY selection as plain text; none when nothing is selected or the
// selection holds no text. Main thread only.
std::optional<std::string> primarySelectionText();

// Main thread only: the bus delivers method calls on the main thread.
class DBusServicesRegistration final : public ServicesRegistration {
 public:
  using SelectionReader = std::function<std::optional<std::string>()>;

  explicit DBusServicesRegistration(QDBusConnection connection, SelectionReader readSelection = primarySelectionText);
  ~DBusServicesRegistration() override;

  // Puts the object on the bus (once) and sends its calls to `provider`.
  void setServicesProvider(GlossaryServiceProvider& provider) override;
  // Nothing to refresh on Linux.
  void updateDynamicServices() override {}

  bool isRegistered() const { return registered_; }

 private:
  class ServicesObject;
  QDBusConnection connection_;
  std::unique_ptr<ServicesObject> object_;
  bool registered_ = false;
};

// The app's claim on its bus name: one instance per user.
enum class BusNameClaim { owned, alreadyRunning, noBus };
BusNameClaim claimBusName(QDBusConnection connection);

// `murmelo --add-to-glossary`: calls AddToGlossary() on the running app. When
// no app owns the bus name, `startApp` starts one (or says why it did not)
// and the call waits for it (at most `startDeadline`). Returns the exit
// status; an error's text goes to `errorOutput`. A Qt core application must
// exist.
int runAddToGlossaryCommand(QDBusConnection connection, const std::function<std::optional<std::string>()>& startApp,
                            std::chrono::milliseconds startDeadline, std::string& errorOutput);

// How `murmelo --add-to-glossary` starts the app when none runs: `program`,
// detached, with the app's options of its autostart entry
// (platform::autostartAppOptions), so that the app loads the models a login
// would load and its login item leaves the entry as it is. When the entry's
// start cannot be told, nothing is started, and the text that says why (also
// logged) is returned; so is the text of a start that failed.
std::optional<std::string> startAppAsAtLogin(const QString& program);

}  // namespace murmelo::ui
