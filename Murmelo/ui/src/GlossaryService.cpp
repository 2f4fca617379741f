/*
 * Carries the command that adds the selected text to the glossary over the session bus, from both
 * ends. In the app, claimBusName() claims the well-known name and DBusServicesRegistration puts an
 * object on the bus whose one method reads the selection and gives it to the provider. On the
 * calling side, runAddToGlossaryCommand() starts the app if its name is not registered, then calls
 * that method and retries while the app is coming up. The call carries no text, and a failure
 * comes back as a bus error whose message is passed on to the caller.
 */
#include "murmelo/ui/GlossaryService.hpp"

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QThread>

#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "glossary.service");
  return log;
}

const char* kIntrospection =
    "  <interface name=\"com.kelvra.murmelo.Services\">\n"
    "    <method name=\"AddToGlossary\"/>\n"
    "  </interface>\n";

}  // namespace

// Reads what is selected at this moment, not what was last copied: on X11 the primary selection is
// separate from the clipboard. Gives no value where the platform has no such selection or it holds
// no text.
std::optional<std::string> primarySelectionText() {
  // The clipboard belongs to QGuiApplication, so a process without one has to turn back before
  // asking for it.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard->supportsSelection()) return std::nullopt;
  const QMimeData* data = clipboard->mimeData(QClipboard::Selection);
  if (!data || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

// The object on the bus.
class DBusServicesRegistration::ServicesObject final : public QDBusVirtualObject {
 public:
  explicit ServicesObject(SelectionReader readSelection) : readSelection_(std::move(readSelection)) {}
  // Only the address is kept, so the provider must outlive the time this object is on the bus.
  void setProvider(GlossaryServiceProvider& provider) { provider_ = &provider; }

  QString introspect(const QString&) const override { return QString::fromLatin1(kIntrospection); }

  // Returning true means the message was answered here. An empty interface is accepted because
  // D-Bus lets a method call leave it out.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (message.member() != QLatin1String(kAddToGlossaryMethod) ||
        (!message.interface().isEmpty() && message.interface() != QLatin1String(kServicesInterface))) {
      return false;  // the bus answers unknown methods itself
    }
    if (!message.arguments().isEmpty()) {
      connection.send(message.createErrorReply(QDBusError::InvalidArgs, "AddToGlossary takes no arguments."));
      return true;
    }
    // Without a value the command succeeded; otherwise this is the message sent back with the
    // error reply.
    std::optional<std::string> failure;
    if (provider_) {
      failure = provider_->addToGlossary(readSelection_());
    } else {
      // Not reached: the object goes on the bus with its provider.
      failure = "No text was provided.";
    }
    if (!failure) {
      connection.send(message.createReply());
    } else {
      // The kind of failure is told from the message itself: the one equal to
      // kGlossarySelectionTooLong gets its own error name, and any other goes out under the
      // no-text name.
      const char* name = *failure == kGlossarySelectionTooLong ? kTooLongErrorName : kNoTextErrorName;
      connection.send(message.createErrorReply(name, QString::fromStdString(*failure)));
    }
    return true;
  }

 private:
  SelectionReader readSelection_;
  GlossaryServiceProvider* provider_ = nullptr;
};

DBusServicesRegistration::DBusServicesRegistration(QDBusConnection connection, SelectionReader readSelection)
    : connection_(std::move(connection)), object_(std::make_unique<ServicesObject>(std::move(readSelection))) {}

DBusServicesRegistration::~DBusServicesRegistration() {
  // Members are destroyed after this body, so the object leaves the bus while object_ still
  // exists.
  if (registered_) connection_.unregisterObject(kServicesPath);
}

// The provider is set before the object is registered, so the first call already finds it. Once
// registered, a further call only swaps the provider; after a failed attempt registered_ is still
// false and the next call tries again.
void DBusServicesRegistration::setServicesProvider(GlossaryServiceProvider& provider) {
  object_->setProvider(provider);
  if (registered_) return;
  if (!connection_.isConnected()) {
    logger().error("no session bus: the Add to Murmelo Glossary command is not available");
    return;
  }
  registered_ = connection_.registerVirtualObject(kServicesPath, object_.get(), QDBusConnection::SingleNode);
  if (!registered_) {
    logger().error("the Services object could not be put on the bus: " +
                   connection_.lastError().message().toStdString());
  }
}

// DontQueueService gets an answer at once instead of a place in line behind the current owner, and
// DontAllowReplacement keeps a later instance from taking the name over. A request that itself
// fails is also reported as noBus.
BusNameClaim claimBusName(QDBusConnection connection) {
  if (!connection.isConnected() || !connection.interface()) return BusNameClaim::noBus;
  const auto reply = connection.interface()->registerService(kBusName, QDBusConnectionInterface::DontQueueService,
                                                             QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) return BusNameClaim::noBus;
  return reply.value() == QDBusConnectionInterface::ServiceRegistered ? BusNameClaim::owned
                                                                      : BusNameClaim::alreadyRunning;
}

// Returns 0 when the app accepted the command, and 1 with the reason in errorOutput otherwise. An
// empty startApp counts as a failed start.
int runAddToGlossaryCommand(QDBusConnection connection, const std::function<std::optional<std::string>()>& startApp,
                            std::chrono::milliseconds startDeadline, std::string& errorOutput) {
  if (!connection.isConnected() || !connection.interface()) {
    errorOutput = "No session bus: Murmelo cannot be reached.";
    return 1;
  }
  QElapsedTimer clock;
  // The clock starts before the app does, so its start counts towards the deadline. The deadline
  // is looked at only after a failed call: with 5000 ms, a failure at 4950 still leads to a pause
  // of 100 and one more try, and a failure at 5050 is final.
  clock.start();
  const bool running = connection.interface()->isServiceRegistered(kBusName).value();
  if (!running) {
    const std::optional<std::string> failure =
        startApp ? startApp() : std::optional<std::string>("Murmelo is not running and could not be started.");
    if (failure) {
      errorOutput = *failure;
      return 1;
    }
  }
  const auto message =
      QDBusMessage::createMethodCall(kBusName, kServicesPath, kServicesInterface, kAddToGlossaryMethod);
  for (;;) {
    const QDBusMessage reply = connection.call(message, QDBus::Block, 30000);
    if (reply.type() == QDBusMessage::ReplyMessage) return 0;
    // A starting app owns its name before its object is on the bus.
    const QString name = reply.errorName();
    // These errors mean that nothing handled the call, so trying again does not repeat work
    // already done. An error sent by the app's own object, such as missing text, is final and ends
    // the loop at once.
    const bool notYet = name == QDBusError::errorString(QDBusError::ServiceUnknown) ||
                        name == QDBusError::errorString(QDBusError::UnknownObject) ||
                        name == QDBusError::errorString(QDBusError::UnknownMethod) ||
                        name == QDBusError::errorString(QDBusError::UnknownInterface);
    if (!notYet || clock.elapsed() > startDeadline.count()) {
      errorOutput = reply.errorMessage().toStdString();
      return 1;
    }
    QThread::msleep(100);
  }
}

// Starts the program with the arguments of the login entry, so that it runs as it would after a
// login. Returns no value once the process is started, or else the message to show.
std::optional<std::string> startAppAsAtLogin(const QString& program) {
  // The entry names the program the menu starts, which may be an installed copy of this one.
  const platform::AutostartOptions options = platform::autostartAppOptions(std::nullopt, platform::loginProgram());
  if (options.problem) {
    // Started without the entry's models folder, the app would download
    // models the person may already have, or fail where there is no network.
    const std::string said =
        "Murmelo is not running, and is not started as a login would start it: " + *options.problem +
        ". Start it yourself, or mend or remove the entry.";
    logger().error(said);
    return said;
  }
  QStringList arguments;
  // As the arguments are given to the program: bytes in the system's encoding.
  for (const std::string& option : options.arguments) arguments << QFile::decodeName(option.c_str());
  // Success here means only that the process was started, not that its object is on the bus yet;
  // the retries in runAddToGlossaryCommand() bridge that gap.
  if (!QProcess::startDetached(program, arguments)) return "Murmelo is not running and could not be started.";
  return std::nullopt;
}

}  // namespace murmelo::ui
