// The exported operations: each lifts its arguments, runs its body under the guard that turns
// any failure into status code 2, and lowers its result.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "abi.hpp"
#include "garrul/core/conformance/conformance.hpp"
#include "garrul/core/ephemeral/ephemeral_manager.hpp"
#include "garrul/core/events/turn_event.hpp"
#include "garrul/core/input/session_input.hpp"
#include "garrul/core/log/log.hpp"
#include "garrul/core/manager/conversation_manager.hpp"
#include "garrul/core/permission/permission.hpp"
#include "garrul/core/process/process.hpp"
#include "garrul/core/provider/claude.hpp"
#include "garrul/core/provider/mock.hpp"
#include "garrul/core/rt/task.hpp"
#include "garrul/core/unicode.hpp"
#include "garrul_ffi.h"
#include "listener.hpp"
#include "objects.hpp"

namespace core = garrul::core;

namespace garrul::ffi {

// An object of a listener family (listener.hpp): a member while it lives; the last one to go
// ends the family's callbacks.
class FamilyMember {
 public:
  // Joining is tied to construction, but leaving is not tied to destruction: the destructor of the
  // owning object has to call leave() itself and, when that returns true, end the family.
  explicit FamilyMember(std::shared_ptr<ListenerFamily> family) : family_(std::move(family)) { family_->join(); }
  FamilyMember(const FamilyMember&) = delete;
  FamilyMember& operator=(const FamilyMember&) = delete;
  const std::shared_ptr<ListenerFamily>& family() const noexcept { return family_; }
  // True for the last member.
  bool leave() const { return family_->leave(); }

 private:
  std::shared_ptr<ListenerFamily> family_;
};

// Starts a family of its own, which the sessions it creates or resumes then join. With a manager
// and two sessions the family has three members, and its callbacks end when the third one goes,
// whichever object that is.
struct NativeConversationManager {
  static constexpr std::uint32_t kTag = 0x4e434d31;  // "NCM1"
  static constexpr const char* kName = "NativeConversationManager";
  NativeConversationManager(std::shared_ptr<core::provider::Provider> provider, core::manager::ManagerConfig config)
      : manager(std::move(provider), std::move(config)) {}
  // A destructor's body runs before its members are destroyed, so the last member ends the
  // callbacks while the core manager still exists. While a session is still in the family, leave()
  // returns false and the callbacks stay on for it.
  ~NativeConversationManager() {
    if (member.leave()) member.family()->end();
  }
  FamilyMember member{std::make_shared<ListenerFamily>()};
  core::manager::ConversationManager manager;
};

// A session belongs to the family of the manager that made it: the manager keeps it. Every
// handle of one conversation shares its manager's hold: freeing the last gives the
// conversation's slot back.
struct NativeSession {
  static constexpr std::uint32_t kTag = 0x4e535331;  // "NSS1"
  static constexpr const char* kName = "NativeSession";
  // The hold is moved into its member first, and the session is then read from that member,
  // because the argument is empty by that point. Members are initialised in the order of their
  // declaration, so hold has to stay declared above session.
  NativeSession(std::shared_ptr<core::manager::SessionHold> h, std::shared_ptr<ListenerFamily> family)
      : member(std::move(family)), hold(std::move(h)), session(hold->session()) {}
  ~NativeSession() {
    if (member.leave()) member.family()->end();
  }
  FamilyMember member;
  std::shared_ptr<core::manager::SessionHold> hold;
  std::shared_ptr<core::session::Session> session;
};

// How long the last free of an ephemeral manager waits, once its requests have ended, for their
// tasks to let go of it (a clearing turn that was under way ends first).
constexpr auto kManagerGoneBound = std::chrono::seconds(10);

struct NativeEphemeralManager {
  static constexpr std::uint32_t kTag = 0x4e454d31;  // "NEM1"
  static constexpr const char* kName = "NativeEphemeralManager";
  explicit NativeEphemeralManager(std::shared_ptr<core::ephemeral::EphemeralManager> m) : manager(std::move(m)) {}
  // The order matters: the requests are abandoned, the callbacks end, this object's reference to
  // the manager is dropped, and only then does it wait for the other holders to drop theirs. The
  // free that destroys this object can therefore block its caller.
  ~NativeEphemeralManager() {
    if (!member.leave()) return;
    manager->abandon();
    // The result decides only whether to wait: when end() returns false, the reference to the
    // manager is still dropped, but the destructor returns without polling.
    const bool ended = member.family()->end();
    // The manager, and with it its temporary folders, goes before the free returns: a program
    // that ends right after it leaves nothing behind.
    const std::weak_ptr<const void> held = manager->lifetime();
    // The weak pointer has to be taken before this reset, since manager is null afterwards. Being
    // weak, it does not keep the object alive; it expires once the last owner has let go.
    manager.reset();
    if (!ended) return;
    // The ten seconds start after the reset, so time spent in end() does not count against them.
    // The steady clock keeps a change of the system time from stretching or cutting the wait. The
    // loop looks about once a millisecond and gives up at the deadline even if the manager is
    // still held.
    const auto deadline = std::chrono::steady_clock::now() + kManagerGoneBound;
    while (!held.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  FamilyMember member{std::make_shared<ListenerFamily>()};
  std::shared_ptr<core::ephemeral::EphemeralManager> manager;
};

struct NativeTurnHandle {
  static constexpr std::uint32_t kTag = 0x4e544831;  // "NTH1"
  static constexpr const char* kName = "NativeTurnHandle";
  // Holds no FamilyMember, so a turn handle the caller still keeps does not count when the family
  // looks for its last member.
  explicit NativeTurnHandle(core::turn::TurnHandle h) : handle(std::move(h)) {}
  core::turn::TurnHandle handle;
};

namespace {

using ManagerSelf = Self<NativeConversationManager, GarrulFfiNativeConversationManager>;
using SessionSelf = Self<NativeSession, GarrulFfiNativeSession>;
using EphemeralSelf = Self<NativeEphemeralManager, GarrulFfiNativeEphemeralManager>;
using TurnSelf = Self<NativeTurnHandle, GarrulFfiNativeTurnHandle>;

// An empty text or "{}", white space around it allowed, stands for the default.
bool means_default(std::string_view text) {
  // Only white space around the text is ignored. " {}" followed by a newline trims to "{}" and
  // means the default, while "{ }" with a space inside does not match and goes on to the JSON
  // parser.
  const auto t = core::trim_unicode(text);
  return t.empty() || t == "{}";
}

// Throws a Fault on text the parser rejects, so it has to run inside guarded; the status text then
// reads "valid permission config JSON: " followed by the parser's error. The other parse helpers
// work the same way with their own prefix, except parse_input, which falls back to plain text
// instead of failing.
core::permission::PermissionConfig parse_permission_config(const std::string& text) {
  if (means_default(text)) return core::permission::PermissionConfig::defaults();
  auto config = core::permission::PermissionConfig::from_json(text);
  if (!config) fail_with("valid permission config JSON", config.error().debug_string());
  return std::move(*config);
}

core::process::ClaudeExecutable parse_executable(const std::string& text) {
  if (means_default(text)) return core::process::ClaudeExecutable{};
  auto executable = core::process::ClaudeExecutable::from_json(text);
  if (!executable) fail_with("valid Claude executable JSON", executable.error().debug_string());
  // The system would start the program named by the text before the NUL.
  if (executable->executable_name().find('\0') != std::string::npos) {
    fail_with("valid Claude executable JSON", "NUL byte in the program's name");
  }
  return std::move(*executable);
}

core::input::SessionInput parse_input(const std::string& text) {
  auto parsed = core::input::SessionInput::parse(text);
  // A rejected slash command goes to the agent as the text it was.
  return parsed ? std::move(*parsed) : core::input::SessionInput::text(text);
}

// The tag makes the id of each kind a type of its own, so the caller picks the kind explicitly.
// The context is the prefix of the failure text and should name the argument that was wrong.
template <class Tag>
core::Id<Tag> parse_id(const std::string& text, std::string_view context) {
  auto id = core::Id<Tag>::parse(text);
  if (!id) fail_with(context, id.error());
  return *id;
}

core::events::Answers parse_answers(const std::string& text) {
  auto answers = core::events::answers_from_json(text);
  if (!answers) fail_with("valid answers JSON object", answers.error().debug_string());
  return std::move(*answers);
}

core::permission::PermissionDecision parse_decision(const std::string& text) {
  auto decision = core::permission::PermissionDecision::from_json(text);
  if (!decision) fail_with("valid permission decision JSON", decision.error().debug_string());
  return std::move(*decision);
}

// The sink becomes a co-owner of the listener. Callers pass a copy of their pointer and keep their
// own, because they still need the listener for lower() afterwards.
std::shared_ptr<core::turn::TurnSink> sink_for(std::shared_ptr<NativeSessionListener> listener) {
  return std::make_shared<NativeListenerSink>(std::move(listener));
}

// The handle of the call that `listener` follows.
GarrulFfiNativeTurnHandle* lower(core::turn::TurnHandle handle, CallbackHandlerNativeSessionListener& listener) {
  // The listener has to see the handle before the next line moves it into the new object. If the
  // operation itself throws, control does not get here and the listener follows nothing.
  listener.follow(handle);
  return new_handle<NativeTurnHandle, GarrulFfiNativeTurnHandle>(std::move(handle));
}

// The 128 bytes are only a first reservation that spares small snapshots some regrowth; longer
// text still fits. The result is a separate malloc'd copy, which the caller gives back through
// garrul_ffi_buffer_free.
GarrulFfiByteBuffer snapshot_text(const core::session::SessionSnapshot& snapshot) {
  std::string text;
  text.reserve(128);
  snapshot.serialize(text);
  return buffer_of(text);
}

// Common path of create and create_with_config. The working directory is checked first and the
// permission JSON second, both before the manager is asked for anything, so a bad argument creates
// no session. The new session gets the manager's family, which lets its callbacks outlast the
// manager's own handle.
GarrulFfiNativeSession* create_session(const ManagerSelf& manager, const TextArg& cwd,
                                       const std::string& permission_config_json) {
  core::session::SessionConfig config;
  config.cwd = cwd.path();
  config.permissions = parse_permission_config(permission_config_json);
  auto session = core::rt::block_on(manager->manager.create_held(std::move(config)));
  if (!session) fail_with("create session", session.error().debug_string());
  return new_handle<NativeSession, GarrulFfiNativeSession>(std::move(*session), manager->member.family());
}

}  // namespace
}  // namespace garrul::ffi

using namespace garrul::ffi;

extern "C" {

// --- functions --------------------------------------------------------------------------------

GARRUL_FFI_API GarrulFfiNativeConversationManager* garrul_ffi_fn_func_new_claude_manager(
    GarrulFfiByteBuffer storage_dir, GarrulFfiByteBuffer executable, GarrulFfiCallStatus* out_status) {
  // Arguments are wrapped outside the guard but read inside it, a pattern the operations below
  // share. Calling path() or text() out here would let a Fault escape through the C interface
  // instead of becoming a status code and a null result.
  TextArg dir(storage_dir, "storage_dir"), program(executable, "executable");
  return guarded<GarrulFfiNativeConversationManager*>(out_status, [&] {
    core::log::init_logging();
    core::process::ProcessConfig process;
    // The executable is a plain path here, unlike in the ephemeral manager, which takes JSON. The
    // text "{}" has no special meaning on this route and would be used as the program's name.
    process.program = program.path();
    core::manager::ManagerConfig config;
    config.store_dir = dir.path();
    return new_handle<NativeConversationManager, GarrulFfiNativeConversationManager>(
        std::make_shared<core::provider::claude::ClaudeProvider>(std::move(process)), std::move(config));
  });
}

GARRUL_FFI_API GarrulFfiNativeConversationManager* garrul_ffi_fn_func_new_mock_manager(
    GarrulFfiByteBuffer storage_dir, GarrulFfiCallStatus* out_status) {
  TextArg dir(storage_dir, "storage_dir");
  return guarded<GarrulFfiNativeConversationManager*>(out_status, [&] {
    core::log::init_logging();
    core::manager::ManagerConfig config;
    config.store_dir = dir.path();
    // Overrides the configured batching window with zero; the Claude manager above leaves the
    // default in place.
    config.batch_window = std::chrono::milliseconds(0);
    return new_handle<NativeConversationManager, GarrulFfiNativeConversationManager>(
        std::make_shared<core::provider::mock::BindingMockProvider>(), std::move(config));
  });
}

GARRUL_FFI_API GarrulFfiNativeEphemeralManager* garrul_ffi_fn_func_new_claude_ephemeral_manager(
    GarrulFfiByteBuffer executable_json, GarrulFfiByteBuffer permission_config_json, GarrulFfiCallStatus* out_status) {
  TextArg executable(executable_json, "executable_json"), permissions(permission_config_json, "permission_config_json");
  return guarded<GarrulFfiNativeEphemeralManager*>(out_status, [&] {
    core::log::init_logging();
    core::ephemeral::EphemeralManagerConfig config;
    // The executable is parsed before the permissions, so when both are bad the status describes
    // the executable alone. Both accept an empty text or "{}" for their defaults.
    config.executable = parse_executable(executable.text());
    config.permissions = parse_permission_config(permissions.text());
    auto manager = core::ephemeral::EphemeralManager::claude(std::move(config));
    if (!manager) fail_with("create claude ephemeral manager", manager.error().debug_string());
    return new_handle<NativeEphemeralManager, GarrulFfiNativeEphemeralManager>(std::move(*manager));
  });
}

GARRUL_FFI_API GarrulFfiNativeEphemeralManager* garrul_ffi_fn_func_new_mock_ephemeral_manager(
    GarrulFfiByteBuffer permission_config_json, GarrulFfiCallStatus* out_status) {
  TextArg permissions(permission_config_json, "permission_config_json");
  return guarded<GarrulFfiNativeEphemeralManager*>(out_status, [&] {
    core::log::init_logging();
    core::ephemeral::EphemeralManagerConfig config;
    config.permissions = parse_permission_config(permissions.text());
    config.batch_window = std::chrono::milliseconds(0);
    // Creation reports failure through its result and not by throwing, so the check below has to
    // come before the dereference; it turns the error into a Fault for the guard.
    auto manager = core::ephemeral::EphemeralManager::create(
        std::make_shared<core::provider::mock::BindingMockProvider>(), std::move(config));
    if (!manager) fail_with("create ephemeral manager", manager.error().debug_string());
    return new_handle<NativeEphemeralManager, GarrulFfiNativeEphemeralManager>(std::move(*manager));
  });
}

GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_fn_func_run_conformance_scenario(GarrulFfiByteBuffer name,
                                                                               GarrulFfiCallStatus* out_status) {
  TextArg scenario(name, "name");
  return guarded<GarrulFfiByteBuffer>(out_status, [&] {
    // The name is kept in a local that outlives block_on, and it is used again in the failure
    // text. An empty transcript comes back as the empty buffer with null data, which is a success
    // and not an error.
    const std::string n = scenario.text();
    auto transcript = core::rt::block_on(core::conformance::run_scenario_jsonl(n));
    if (!transcript) throw Fault("run conformance scenario " + n + ": " + transcript.error());
    return buffer_of(*transcript);
  });
}

// --- NativeConversationManager ----------------------------------------------------------------

GARRUL_FFI_API GarrulFfiNativeSession* garrul_ffi_fn_method_nativeconversationmanager_create(
    GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer cwd, GarrulFfiCallStatus* out_status) {
  ManagerSelf manager(self);
  TextArg dir(cwd, "cwd");
  // The literal "{}" is what means_default recognises, so this variant gets the default
  // permissions without going through the JSON parser.
  return guarded<GarrulFfiNativeSession*>(out_status, [&] { return create_session(manager, dir, "{}"); });
}

GARRUL_FFI_API GarrulFfiNativeSession* garrul_ffi_fn_method_nativeconversationmanager_create_with_config(
    GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer cwd, GarrulFfiByteBuffer permission_config_json,
    GarrulFfiCallStatus* out_status) {
  ManagerSelf manager(self);
  TextArg dir(cwd, "cwd"), permissions(permission_config_json, "permission_config_json");
  // The permission text is read to make the argument, before create_session looks at the working
  // directory. A malformed permission buffer is therefore reported ahead of a bad directory, while
  // permission JSON that does not parse is reported after it.
  return guarded<GarrulFfiNativeSession*>(out_status, [&] { return create_session(manager, dir, permissions.text()); });
}

GARRUL_FFI_API GarrulFfiNativeSession* garrul_ffi_fn_method_nativeconversationmanager_resume(
    GarrulFfiNativeConversationManager* self, GarrulFfiByteBuffer session_id, GarrulFfiCallStatus* out_status) {
  ManagerSelf manager(self);
  TextArg id_text(session_id, "session_id");
  return guarded<GarrulFfiNativeSession*>(out_status, [&] {
    // Text that is no UUID fails here with the prefix "valid session UUID", before the manager is
    // involved. A well-formed id that cannot be resumed fails below with "resume session", so the
    // caller can tell the two apart by the text.
    const auto id = parse_id<core::events::SessionIdTag>(id_text.text(), "valid session UUID");
    auto session = core::rt::block_on(manager->manager.resume_held(id));
    if (!session) fail_with("resume session", session.error().debug_string());
    return new_handle<NativeSession, GarrulFfiNativeSession>(std::move(*session), manager->member.family());
  });
}

// --- NativeSession ------------------------------------------------------------------------------

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativesession_send(GarrulFfiNativeSession* self,
                                                                                  GarrulFfiByteBuffer input,
                                                                                  uint64_t listener,
                                                                                  GarrulFfiCallStatus* out_status) {
  TextArg text(input, "input");
  SessionSelf session(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    // The listener is bound to the session's family before the input is read. This local pointer
    // keeps it alive until lower() is done with it, even if the sink has been dropped by then.
    auto listener = listener_arg.take(session->member.family());
    auto parsed = parse_input(text.text());
    // The first arrow leads from the argument wrapper to the NativeSession, the second to the core
    // session inside it. The calling thread is held until send has produced the turn handle, and
    // only then does the listener begin to follow it.
    return lower(core::rt::block_on(session->session->send(std::move(parsed), sink_for(listener))), *listener);
  });
}

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativesession_answer_question(
    GarrulFfiNativeSession* self, GarrulFfiByteBuffer question_id, GarrulFfiByteBuffer answers_json, uint64_t listener,
    GarrulFfiCallStatus* out_status) {
  TextArg id_text(question_id, "question_id"), answers_text(answers_json, "answers_json");
  SessionSelf session(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    auto listener = listener_arg.take(session->member.family());
    // Parsed in a statement of its own, so a bad question id is reported before bad answers. The
    // answers are parsed as an argument of the call below, which means that either fault stops the
    // operation before answer_question is entered.
    const auto id = parse_id<core::events::QuestionIdTag>(id_text.text(), "valid question UUID");
    return lower(core::rt::block_on(
                     session->session->answer_question(id, parse_answers(answers_text.text()), sink_for(listener))),
                 *listener);
  });
}

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativesession_answer_permission(
    GarrulFfiNativeSession* self, GarrulFfiByteBuffer request_id, GarrulFfiByteBuffer decision_json, uint64_t listener,
    GarrulFfiCallStatus* out_status) {
  TextArg id_text(request_id, "request_id"), decision_text(decision_json, "decision_json");
  SessionSelf session(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    auto listener = listener_arg.take(session->member.family());
    // The request id is checked before the decision, and both before answer_permission is entered,
    // so a rejected argument leaves the pending request untouched by this call.
    const auto id = parse_id<core::permission::PermissionRequestIdTag>(id_text.text(), "valid request UUID");
    return lower(core::rt::block_on(
                     session->session->answer_permission(id, parse_decision(decision_text.text()), sink_for(listener))),
                 *listener);
  });
}

GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_fn_method_nativesession_snapshot_json(GarrulFfiNativeSession* self,
                                                                                    GarrulFfiCallStatus* out_status) {
  // Takes no listener: the snapshot is awaited on the calling thread and returned as a buffer the
  // caller owns. On failure the result is the zero buffer, so the status has to be looked at to
  // tell it from an empty text.
  SessionSelf session(self);
  return guarded<GarrulFfiByteBuffer>(out_status,
                                      [&] { return snapshot_text(core::rt::block_on(session->session->snapshot())); });
}

// --- NativeEphemeralManager ----------------------------------------------------------------------

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativeephemeralmanager_send(
    GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer input, uint64_t listener,
    GarrulFfiCallStatus* out_status) {
  TextArg text(input, "input");
  EphemeralSelf manager(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    // There is no session object here, so the listener joins the calls of the manager's own
    // family. That family ends with the manager's last handle.
    auto listener = listener_arg.take(manager->member.family());
    auto parsed = parse_input(text.text());
    return lower(core::rt::block_on(manager->manager->send(std::move(parsed), sink_for(listener))), *listener);
  });
}

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativeephemeralmanager_answer_question(
    GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer question_id, GarrulFfiByteBuffer answers_json,
    uint64_t listener, GarrulFfiCallStatus* out_status) {
  TextArg id_text(question_id, "question_id"), answers_text(answers_json, "answers_json");
  EphemeralSelf manager(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    auto listener = listener_arg.take(manager->member.family());
    // As with a session, the id is checked first and the answers second, and a fault in either
    // keeps the manager from being called.
    const auto id = parse_id<core::events::QuestionIdTag>(id_text.text(), "valid question UUID");
    return lower(core::rt::block_on(
                     manager->manager->answer_question(id, parse_answers(answers_text.text()), sink_for(listener))),
                 *listener);
  });
}

GARRUL_FFI_API GarrulFfiNativeTurnHandle* garrul_ffi_fn_method_nativeephemeralmanager_answer_permission(
    GarrulFfiNativeEphemeralManager* self, GarrulFfiByteBuffer request_id, GarrulFfiByteBuffer decision_json,
    uint64_t listener, GarrulFfiCallStatus* out_status) {
  TextArg id_text(request_id, "request_id"), decision_text(decision_json, "decision_json");
  EphemeralSelf manager(self);
  ListenerArg listener_arg(listener);
  return guarded<GarrulFfiNativeTurnHandle*>(out_status, [&] {
    auto listener = listener_arg.take(manager->member.family());
    // This id type is separate from the question id above, though both are read from UUID text;
    // the context string is what tells the caller which of them was rejected.
    const auto id = parse_id<core::permission::PermissionRequestIdTag>(id_text.text(), "valid request UUID");
    return lower(core::rt::block_on(
                     manager->manager->answer_permission(id, parse_decision(decision_text.text()), sink_for(listener))),
                 *listener);
  });
}

GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_fn_method_nativeephemeralmanager_snapshot_json(
    GarrulFfiNativeEphemeralManager* self, GarrulFfiCallStatus* out_status) {
  EphemeralSelf manager(self);
  return guarded<GarrulFfiByteBuffer>(out_status,
                                      [&] { return snapshot_text(core::rt::block_on(manager->manager->snapshot())); });
}

// --- NativeTurnHandle -------------------------------------------------------------------------------

GARRUL_FFI_API void garrul_ffi_fn_method_nativeturnhandle_cancel(GarrulFfiNativeTurnHandle* self,
                                                                 GarrulFfiCallStatus* out_status) {
  // Asks for cancellation and returns no result of its own; an exception from it shows only in the
  // status. The handle stays valid afterwards and still has to be freed.
  TurnSelf turn(self);
  guarded<void>(out_status, [&] { turn->handle.cancel(); });
}

// --- callback table, reference counts, version, buffers ---------------------------------------------

GARRUL_FFI_API void garrul_ffi_fn_init_callback_vtable_nativesessionlistener(
    const GarrulFfiNativeSessionListenerVTable* vtable) {
  // There is no call status in this signature, so the call goes straight through without guarded
  // and reports nothing back to the caller.
  register_vtable(vtable);
}

// Makes the clone and free pair for one object. The first argument is the lower-case ending of the
// exported names; the second names both the struct in this file and, with the GarrulFfi prefix,
// the C handle type. For nativesession it yields garrul_ffi_fn_clone_nativesession and
// garrul_ffi_fn_free_nativesession.
#define GARRUL_FFI_REFCOUNT_(object, Type)                                                                    \
  GARRUL_FFI_API GarrulFfi##Type* garrul_ffi_fn_clone_##object(GarrulFfi##Type* handle,                       \
                                                               GarrulFfiCallStatus* out_status) {             \
    return guarded<GarrulFfi##Type*>(out_status, [&] { return clone_handle<Type>(handle); });                 \
  }                                                                                                           \
  GARRUL_FFI_API void garrul_ffi_fn_free_##object(GarrulFfi##Type* handle, GarrulFfiCallStatus* out_status) { \
    guarded<void>(out_status, [&] { release_handle<Type>(handle); });                                         \
  }

// The destructors above run from these free functions when the last reference goes, so freeing the
// ephemeral manager may take up to its waiting bound, while an earlier free of a cloned handle
// does not.
GARRUL_FFI_REFCOUNT_(nativeconversationmanager, NativeConversationManager)
GARRUL_FFI_REFCOUNT_(nativesession, NativeSession)
GARRUL_FFI_REFCOUNT_(nativeephemeralmanager, NativeEphemeralManager)
GARRUL_FFI_REFCOUNT_(nativeturnhandle, NativeTurnHandle)

GARRUL_FFI_API uint32_t garrul_ffi_contract_version(void) { return GARRUL_FFI_CONTRACT_VERSION; }

// Copies the borrowed bytes, which stay the caller's, into a new buffer the caller has to free.
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_from_bytes(GarrulFfiBorrowedBytes bytes,
                                                                GarrulFfiCallStatus* out_status) {
  return guarded<GarrulFfiByteBuffer>(out_status, [&] {
    // The length is signed, and the cast below would turn -1 into the largest size_t, so negative
    // values are refused first. Null data is refused only for a positive length: length 0 with
    // null is valid and gives the empty buffer.
    if (bytes.length < 0) throw Fault("negative length in borrowed bytes: " + std::to_string(bytes.length));
    if (bytes.length > 0 && !bytes.data)
      throw Fault("null data in borrowed bytes of length " + std::to_string(bytes.length));
    return buffer_of(
        std::string_view(reinterpret_cast<const char*>(bytes.data), static_cast<std::size_t>(bytes.length)));
  });
}

GARRUL_FFI_API void garrul_ffi_buffer_free(GarrulFfiByteBuffer buffer, GarrulFfiCallStatus* out_status) {
  // A malformed buffer is reported and not freed. The struct arrives by value, so release_buffer
  // clears only this copy; the caller's own struct still holds the old pointer and must not be
  // used again. Freeing the empty buffer does nothing.
  guarded<void>(out_status, [&] {
    if (const char* problem = buffer_problem(buffer)) throw Fault(std::string("invalid buffer: ") + problem);
    release_buffer(buffer);
  });
}

// The size becomes the capacity and the length starts at 0, so the caller has to set the length
// after writing. A size of 0 gives null data and still counts as success.
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_alloc(uint64_t size, GarrulFfiCallStatus* out_status) {
  return guarded<GarrulFfiByteBuffer>(out_status, [&] { return allocate_buffer(size); });
}

// On success the caller must go on with the returned buffer only, because the data may have moved.
// On failure the result is the zero buffer, and the one passed in is neither freed nor changed, so
// the caller still has to release it.
GARRUL_FFI_API GarrulFfiByteBuffer garrul_ffi_buffer_reserve(GarrulFfiByteBuffer buffer, uint64_t additional,
                                                             GarrulFfiCallStatus* out_status) {
  return guarded<GarrulFfiByteBuffer>(out_status, [&] {
    if (const char* problem = buffer_problem(buffer)) throw Fault(std::string("invalid buffer: ") + problem);
    return grow_buffer(buffer, additional);
  });
}

}  // extern "C"
