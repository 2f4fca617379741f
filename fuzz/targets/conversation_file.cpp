// The conversation-file loader: any file either fails to load with an error
// or replays into a snapshot whose JSON reads back. A file that loads takes
// one more event through the store and loads again: the appended event counts
// and nothing that loaded before is lost (the store's handling of an
// unterminated last line has to agree with the loader's).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "garrul/core/json/deserializer.hpp"
#include "garrul/core/persistence/jsonl_store.hpp"
#include "garrul/core/session/snapshot.hpp"

namespace core = garrul::core;
namespace persistence = garrul::core::persistence;
using murmelo::fuzz::fault;

namespace {

// The id the seed files were written under.
const core::events::SessionId& sessionId() {
  static const auto id = core::events::SessionId::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
  return id;
}

void snapshotReadsBack(const core::session::SessionSnapshot& snapshot) {
  const std::string text = snapshot.to_json();
  std::optional<core::session::SessionSnapshot> again;
  auto status = core::json::read_text(
      text,
      [&](core::json::Deserializer& d) -> core::json::ReadStatus {
        auto r = core::session::SessionSnapshot::deserialize(d);
        if (!r) return core::fail(std::move(r).error());
        again.emplace(std::move(*r));
        return {};
      },
      core::json::kOwnTextMaxDepth);
  if (!status) fault("a replayed snapshot's JSON does not read back: " + status.error().to_string(), text);
  if (!(*again == snapshot)) fault("a replayed snapshot's JSON reads back as another snapshot", text);
}

// Replaying gives the messages that events such as tool results add a fresh
// id every time, so messages are compared without their ids.
std::vector<core::session::Message> withoutIds(std::vector<core::session::Message> messages) {
  for (auto& m : messages) m.id = {};
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto folder = murmelo::fuzz::scratchFolder() / "conversations";
  const auto file = folder / persistence::conversation_file_name(sessionId());
  std::filesystem::create_directories(folder);
  murmelo::fuzz::writeFile(file, murmelo::fuzz::text(data, size));

  const persistence::ConversationHistoryLoader loader(folder);
  auto loaded = loader.load_state(sessionId());
  if (!loaded) {
    (void)loaded.error().to_string();
    return 0;
  }
  snapshotReadsBack(loaded->snapshot);

  core::events::TurnEvent event{
      core::events::TurnEvent::StateChanged{loaded->next_seq, core::events::SessionState::Idle}};
  {
    persistence::JsonlStore store(file);
    auto appended = store.append(event);
    // The largest number is never written: a file whose next one it is takes no more events.
    if (loaded->next_seq == UINT64_MAX) {
      if (appended) fault("an event with the largest sequence number was written");
      return 0;
    }
    if (!appended) fault("appending to a file that loads fails: " + appended.error().to_string());
  }
  auto reloaded = loader.load_state(sessionId());
  if (!reloaded) fault("a file that loaded no longer loads after an append: " + reloaded.error().to_string());
  if (withoutIds(reloaded->snapshot.messages) != withoutIds(loaded->snapshot.messages))
    fault("an append changed the messages that loaded before it");
  if (reloaded->next_seq != loaded->next_seq + 1) fault("the appended event's sequence number is not the next one");
  return 0;
}
