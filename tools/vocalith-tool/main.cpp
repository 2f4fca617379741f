// vocalith-tool: command-line probes of the speech package.
//   vocalith-tool [COMMAND [ARGS...]]   (no command: info)
#include <fmt/core.h>

#include <string>
#include <string_view>
#include <vector>

#include "Commands.hpp"
#include "support/command_line.hpp"

namespace {

// Dispatches the tool's commands. A constant table pairs each name with its help text and a
// function; main takes the first argument as the name, looks it up and hands the remaining
// arguments to that function. With no argument at all, info is run. The usage text is built from
// the same table, so adding an entry makes a command both callable and listed.
struct Command {
  std::string_view name;
  // Only printed, never parsed; it has to be kept in step by hand with the options the command
  // really reads.
  std::string_view arguments;  // as shown in the usage text
  std::string_view description;
  // Gets the arguments after the command name; its return value becomes the exit status of the
  // process.
  int (*run)(vocalith_tool::Arguments);
};

// One line per command; each lives in its own source file.
constexpr Command kCommands[] = {
    {"info", "", "host summary, model cache folder and model hub", vocalith_tool::info},
    {"download", "REPO", "download (when missing) and load a repository's models", vocalith_tool::download},
    {"transcribe", "FILE [--models DIR] [--json] [--recognizer R]",
     "transcribe an audio file with the v3 models, or R: ctc-ja, ctc-zh, tdt-ja, qwen3 (see its usage)",
     vocalith_tool::transcribe},
    {"convert", "FILE OUT", "any audio file as 16 kHz mono float32 samples (raw)", vocalith_tool::convert},
    {"mel", "FILE OUT", "log-mel features of any audio file (raw float32)", vocalith_tool::mel},
    {"preprocess", "TEXT [--json]", "the speakable text and pronunciations the Kokoro front end makes",
     vocalith_tool::preprocess},
    {"say-as", "KIND CONTENT [--format F]", "the words of an SSML say-as tag", vocalith_tool::sayAs},
    {"g2p", "WORD [--language LANG]", "the phonemes the Kokoro grapheme-to-phoneme models give a word",
     vocalith_tool::g2p},
    {"chunk", "TEXT [--voice ID] [--capacity N]", "the Kokoro chunker's chunks of a text with their phonemes",
     vocalith_tool::chunk},
    {"speak",
     "TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X] [--post] [--out FILE] [--models DIR] [--json]",
     "speaks a text with the Kokoro models into a WAV file, one line per chunk", vocalith_tool::speak},
    {"pocket-speak",
     "TEXT [--voice NAME | --voice-file F] [--seed N] [--temperature T] [--post] [--stream] [--out FILE] "
     "[--models DIR]",
     "speaks a text with the PocketTTS models into a WAV file (--stream: one line per frame)",
     vocalith_tool::pocketSpeak},
    {"pocket-clone", "AUDIO OUT [--models DIR]", "clones a PocketTTS voice from 1 to 30 s of audio into OUT",
     vocalith_tool::pocketClone},
    {"vocab", "FILE", "a custom vocabulary's terms, warnings and thresholds", vocalith_tool::vocab},
    {"bpe", "DIR TEXT", "token ids of a text by the tokenizer in DIR", vocalith_tool::bpe},
    {"spot", "AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]",
     "keyword detections of a vocabulary's terms in an audio file", vocalith_tool::spot},
    {"stream", "FILE --variant NAME [--models DIR]", "a file through a streaming recognizer, 100 ms at a time",
     vocalith_tool::stream},
    {"live", "FILE [--preset P] [--vocab FILE [--ctc-variant V]] [--models DIR]",
     "a file through the sliding-window recognizer, 100 ms at a time, with its updates", vocalith_tool::live},
    {"vad", "FILE [--models DIR] [--stream]", "speech segments (or stream events) of an audio file",
     vocalith_tool::vad},
    {"diarize", "FILE [--models DIR] [--json]", "who speaks when: one line per speaker segment",
     vocalith_tool::diarize},
};

void printUsage(std::FILE* to) {
  fmt::print(to, "usage: vocalith-tool [COMMAND [ARGS...]]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    // Name and arguments are joined first so that the padding covers both. "download REPO" has 13
    // characters and gets 15 spaces more. The width is a minimum, so longer entries are not cut
    // but push their description to the right.
    fmt::print(to, "  {:<28} {}\n", fmt::format("{} {}", c.name, c.arguments), c.description);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The command reads the arguments after its name as a command line of its own.
  support::Arguments args(argc, argv);
  // False when the tool is called without arguments; the default name then goes through the same
  // table lookup as a typed one.
  const bool given = args.next();
  const std::string_view name = given ? args.current() : std::string_view("info");
  // Help is tested before the operand check below, so that a help option is not rejected as
  // unknown. Asked-for help goes to standard output with status 0, while the error paths write the
  // usage to standard error and return 2.
  if (name == "help" || args.is_help()) {
    printUsage(stdout);
    return 0;
  }
  // An option standing where the command name belongs is refused here, since options are read by
  // the command that follows the name.
  if (given && !args.is_operand()) {
    fmt::print(stderr, "vocalith-tool: {}\n", args.unknown());
    printUsage(stderr);
    return 2;
  }
  for (const Command& c : kCommands) {
    // The first match wins and the comparison is exact, so names in the table must be unique and
    // abbreviations are not accepted.
    if (c.name == name) return c.run(args.rest());
  }
  fmt::print(stderr, "vocalith-tool: unknown command '{}'\n", name);
  printUsage(stderr);
  return 2;
}
