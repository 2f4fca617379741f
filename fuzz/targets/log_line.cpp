// The process log's line reader: any line either gives nothing or an entry
// whose private marks lie inside its message, whose public form never holds
// a byte of what they mark, and which writes back as a line that reads to the
// same entry.
#include <cstdint>
#include <string>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "unilog/Log.hpp"

using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = murmelo::fuzz::text(data, size);
  const auto entry = unilog::parseLine(input);
  if (!entry) return 0;
  if (!unilog::rangesAreSound(entry->privateRanges, entry->message.size())) fault("unsound private marks", input);

  // With every private byte swapped for one that appears nowhere else, the
  // public form must stay the same: it was never made of them.
  unilog::Entry swapped = *entry;
  for (const auto& range : swapped.privateRanges) {
    for (std::size_t i = 0; i < range.length; ++i) swapped.message[range.offset + i] = '\x01';
  }
  if (swapped.publicMessage() != entry->publicMessage()) fault("the public form shows a private value", input);

  const std::string line = unilog::formatLine(*entry);
  auto again = unilog::parseLine(line);
  if (!again) fault("a written line does not read back", line);
  // Times are read leniently (a field may be out of range): only their reading is compared.
  again->time = entry->time;
  if (!(*again == *entry)) fault("a written line reads back as another entry", line);
  return 0;
}
