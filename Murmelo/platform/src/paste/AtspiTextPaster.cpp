#include "murmelo/platform/paste/AtspiTextPaster.hpp"

// Qt and GLib before anything that pulls in Xlib's macros.
#include <atspi/atspi.h>
#include <fmt/format.h>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <deque>
#include <functional>

#include "murmelo/platform/x11/X11Permissions.hpp"
#include "paste/SyntheticKeys.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

struct Unref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using AccessiblePtr = std::unique_ptr<AtspiAccessible, Unref>;

// A GError slot that frees what it holds.
class ErrorSlot {
 public:
  ~ErrorSlot() { clear(); }
  GError** out() {
    clear();
    return &error_;
  }
  bool failed() const { return error_ != nullptr; }
  int code() const { return error_ ? error_->code : 0; }
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

bool accessibilityReady() {
  static const bool ready = [] {
    // 0: started now; 1: already running.
    const int status = atspi_init();
    // An application that hangs must not hold the paste for long.
    atspi_set_timeout(1000, 5000);
    return status == 0 || status == 1;
  }();
  return ready;
}

bool hasState(AtspiAccessible* object, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(object);
  if (!set) return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

std::vector<AccessiblePtr> children(AtspiAccessible* object, ErrorSlot& error) {
  std::vector<AccessiblePtr> result;
  const gint count = atspi_accessible_get_child_count(object, error.out());
  if (error.failed()) return result;
  for (gint i = 0; i < count && i < 4096; ++i) {
    ErrorSlot childError;
    AccessiblePtr child(atspi_accessible_get_child_at_index(object, i, childError.out()));
    if (child) result.push_back(std::move(child));
  }
  return result;
}

// Breadth first below `root`, at most `budget` objects and `maxDepth` levels.
AccessiblePtr findBelow(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& matches, int maxDepth,
                        int budget) {
  std::deque<std::pair<AccessiblePtr, int>> queue;
  queue.emplace_back(AccessiblePtr(static_cast<AtspiAccessible*>(g_object_ref(root))), 0);
  while (!queue.empty() && budget-- > 0) {
    auto [object, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth > 0 && matches(object.get())) return std::move(object);
    if (depth >= maxDepth) continue;
    ErrorSlot error;
    for (AccessiblePtr& child : children(object.get(), error)) queue.emplace_back(std::move(child), depth + 1);
  }
  return nullptr;
}

std::string roleName(AtspiAccessible* object) {
  ErrorSlot error;
  gchar* name = atspi_accessible_get_role_name(object, error.out());
  std::string text = name ? name : "nil";
  g_free(name);
  return text;
}

bool canTakeText(AtspiAccessible* object) {
  if (hasState(object, ATSPI_STATE_EDITABLE)) return true;
  ErrorSlot error;
  switch (atspi_accessible_get_role(object, error.out())) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_TERMINAL:
    case ATSPI_ROLE_COMBO_BOX: return true;
    default: return false;
  }
}

// The key bindings of an object's actions, joined by ";".
std::string keyBindings(AtspiAccessible* object) {
  AtspiAction* action = atspi_accessible_get_action_iface(object);
  if (!action) return {};
  std::string bindings;
  ErrorSlot error;
  const gint count = atspi_action_get_n_actions(action, error.out());
  for (gint i = 0; i < count && i < 16; ++i) {
    ErrorSlot bindingError;
    gchar* binding = atspi_action_get_key_binding(action, i, bindingError.out());
    if (binding && *binding) {
      if (!bindings.empty()) bindings += ";";
      bindings += binding;
    }
    g_free(binding);
  }
  g_object_unref(action);
  return bindings;
}

}  // namespace

// What the probes found out about the application in front, for one call.
struct AtspiTextPaster::Probe {
  std::optional<RunningApplication> front;
  bool hasWindow = false;     // the workspace has an active window
  AccessiblePtr application;  // on the accessibility bus
  AccessiblePtr window;       // its active window
  int status = 0;             // the error code of the last failed call

  static Probe of(X11Workspace& workspace) {
    Probe probe;
    probe.front = workspace.frontmostApplication();
    probe.hasWindow = probe.front.has_value();
    if (!probe.front || probe.front->processID <= 0 || !accessibilityReady()) return probe;
    AccessiblePtr desktop(atspi_get_desktop(0));
    if (!desktop) return probe;
    ErrorSlot error;
    for (AccessiblePtr& app : children(desktop.get(), error)) {
      ErrorSlot pidError;
      const guint pid = atspi_accessible_get_process_id(app.get(), pidError.out());
      if (!pidError.failed() && static_cast<std::int64_t>(pid) == probe.front->processID) {
        // States change under us: read them afresh each time.
        atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
        probe.application = std::move(app);
        break;
      }
    }
    if (error.failed()) probe.status = error.code();
    if (!probe.application) return probe;
    ErrorSlot windowsError;
    std::vector<AccessiblePtr> windows = children(probe.application.get(), windowsError);
    for (AccessiblePtr& window : windows) {
      if (hasState(window.get(), ATSPI_STATE_ACTIVE)) {
        probe.window = std::move(window);
        return probe;
      }
    }
    for (AccessiblePtr& window : windows) {
      if (window && hasState(window.get(), ATSPI_STATE_SHOWING)) {
        probe.window = std::move(window);
        return probe;
      }
    }
    return probe;
  }

  std::string frontID() const { return front && front->bundleID ? *front->bundleID : "nil"; }

  // The focused object that can take text, or none; logs what it found.
  AccessiblePtr focusedTextElement() {
    AccessiblePtr focused;
    if (window) {
      focused = findBelow(
          window.get(), [](AtspiAccessible* o) { return hasState(o, ATSPI_STATE_FOCUSED); }, 40, 3000);
    }
    if (!focused) {
      logger().notice(fmt::format("no focused element (status={})", status));
      return nullptr;
    }
    logFocusedElement(focused.get());
    if (!canTakeText(focused.get())) return nullptr;
    return focused;
  }

  void logFocusedElement(AtspiAccessible* element) const {
    ErrorSlot error;
    gchar* description = atspi_accessible_get_localized_role_name(element, error.out());
    const std::string roleDescription = description ? description : "nil";
    g_free(description);
    AtspiStateSet* states = atspi_accessible_get_state_set(element);
    const std::string editable =
        states ? (atspi_state_set_contains(states, ATSPI_STATE_EDITABLE) ? "true" : "false") : "err(-1)";
    if (states) g_object_unref(states);
    AtspiEditableText* editableText = atspi_accessible_get_editable_text_iface(element);
    const std::string valueSettable = editableText ? "true" : "false";
    if (editableText) g_object_unref(editableText);
    logger().notice(fmt::format("front={} role={} subrole={} roleDesc={} selectedTextSettable={} valueSettable={}",
                                frontID(), roleName(element), "nil", roleDescription, editable, valueSettable));
  }
};

namespace {

// Depth first in child order: the first item whose key binding is the
// chord; elements four levels below the start are the deepest looked at.
AccessiblePtr findPasteMenuItem(AtspiAccessible* element, int depth, const KeyChord& chord) {
  if (depth > 3) return nullptr;
  ErrorSlot error;
  std::vector<AccessiblePtr> items = children(element, error);
  for (AccessiblePtr& child : items) {
    if (bindingMatches(keyBindings(child.get()), chord)) return std::move(child);
    if (AccessiblePtr found = findPasteMenuItem(child.get(), depth + 1, chord)) return found;
  }
  return nullptr;
}

}  // namespace

AtspiTextPaster::AtspiTextPaster(X11Workspace& workspace, Permissions& permissions, FloatingNotes& notes,
                                 MainQueue& mainQueue)
    : workspace_(workspace),
      permissions_(permissions),
      notes_(notes),
      clipboard_(mainQueue),
      keys_(std::make_unique<SyntheticKeys>()) {}

AtspiTextPaster::~AtspiTextPaster() = default;

void AtspiTextPaster::enableAccessibility() {
  // One switch for the whole desktop; applications follow it.
  static bool enabled = false;
  if (!enabled) enabled = enableDesktopAccessibility();
}

bool AtspiTextPaster::canTargetFrontmostApp() {
  const auto front = workspace_.frontmostApplication();
  if (!front) return false;
  if (front->bundleID == workspace_.ownBundleID()) return false;
  // The desktop and the file managers take files, not text: a paste there
  // would do something else or nothing, and the dictation would be lost.
  if (workspace_.activeWindowIsDesktop()) {
    logger().notice(fmt::format("front={} is the desktop", front->bundleID.value_or("nil")));
    return false;
  }
  if (front->bundleID && workspace_.isFileManager(*front->bundleID)) {
    logger().notice(fmt::format("front={} is a file manager", *front->bundleID));
    return false;
  }
  return true;
}

KeyChord AtspiTextPaster::chordForFrontmostApp() {
  const auto front = workspace_.frontmostApplication();
  if (front && front->bundleID) {
    if (const auto entry = workspace_.desktopEntries().entry(*front->bundleID); entry && entry->isTerminalEmulator()) {
      return pasteChord(true);
    }
  }
  Probe probe = Probe::of(workspace_);
  if (probe.window) {
    AccessiblePtr focused = findBelow(
        probe.window.get(), [](AtspiAccessible* o) { return hasState(o, ATSPI_STATE_FOCUSED); }, 40, 3000);
    ErrorSlot error;
    if (focused && atspi_accessible_get_role(focused.get(), error.out()) == ATSPI_ROLE_TERMINAL)
      return pasteChord(true);
  }
  return pasteChord(false);
}

std::optional<bool> AtspiTextPaster::isPasteMenuEnabled() {
  const KeyChord chord = chordForFrontmostApp();
  Probe probe = Probe::of(workspace_);
  if (!probe.window) return std::nullopt;
  AccessiblePtr menuBar = findBelow(
      probe.window.get(),
      [](AtspiAccessible* o) {
        ErrorSlot error;
        return atspi_accessible_get_role(o, error.out()) == ATSPI_ROLE_MENU_BAR;
      },
      6, 500);
  if (!menuBar) return std::nullopt;
  AccessiblePtr item = findPasteMenuItem(menuBar.get(), 0, chord);
  if (!item) return std::nullopt;
  const bool enabled = hasState(item.get(), ATSPI_STATE_ENABLED) && hasState(item.get(), ATSPI_STATE_SENSITIVE);
  logger().notice(fmt::format("paste menu enabled={}", enabled ? 1 : 0));
  return enabled;
}

bool AtspiTextPaster::hasFocusedTextElement() {
  Probe probe = Probe::of(workspace_);
  if (!probe.application) {
    // Not on the accessibility bus: the active window takes the paste.
    if (probe.hasWindow) logger().notice(fmt::format("front={} not on the accessibility bus", probe.frontID()));
    return probe.hasWindow;
  }
  return probe.focusedTextElement() != nullptr;
}

std::optional<ScreenRect> AtspiTextPaster::focusedElementFrame() {
  Probe probe = Probe::of(workspace_);
  if (!probe.application) return std::nullopt;
  AccessiblePtr element = probe.focusedTextElement();
  if (!element) return std::nullopt;
  AtspiComponent* component = atspi_accessible_get_component_iface(element.get());
  if (!component) return std::nullopt;
  ErrorSlot error;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, error.out());
  g_object_unref(component);
  if (!rect || error.failed()) {
    g_free(rect);
    return std::nullopt;
  }
  const ScreenRect frame = screenRect(rect->x, rect->y, rect->width, rect->height);
  g_free(rect);
  return frame;
}

ScreenRect AtspiTextPaster::screenRect(double x, double y, double width, double height) {
  double top = 0;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
      const QRect first = screens.front()->geometry();
      top = first.y() + first.height();
    }
  }
  return ScreenRect{x, top - y - height, width, height};
}

void AtspiTextPaster::paste(const std::string& text) {
  if (canTargetFrontmostApp() && permissions_.accessibilityTrusted()) {
    enableAccessibility();
    const std::optional<bool> menu = isPasteMenuEnabled();
    // A disabled Paste item is final; the focus is asked only when the menu cannot tell.
    const bool canPaste = menu ? *menu : hasFocusedTextElement();
    if (canPaste) {
      clipboard_.placeText(text);
      if (!keys_->pressChord(chordForFrontmostApp())) logger().error("the paste keys could not be pressed");
      clipboard_.restoreLater();
      return;
    }
  }
  notes_.show(text);
}

}  // namespace murmelo::platform
