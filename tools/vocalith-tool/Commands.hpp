// The commands of vocalith-tool: one source file each, listed in main.cpp.
#pragma once

#include <span>
#include <string_view>

namespace vocalith_tool {

// A command gets the arguments after its name and returns the exit status.
using Arguments = std::span<const std::string_view>;

int info(Arguments args);
// REPO: a raw value ("Vocalithlabs/silero-vad-coreml") or a case name ("vad").
// Prints the repository's cache folder.
int download(Arguments args);
// FILE [--models DIR] [--json]: prints the transcript (or the result's JSON form);
// FILE --recognizer ctc-ja|ctc-zh|tdt-ja|qwen3 [--language L] [--int8] [--stream]
// [--models DIR]: the transcript of a further recognizer (with --stream, each update too).
int transcribe(Arguments args);
// FILE OUT: 16 kHz mono float32 samples (raw, little-endian) of any audio file;
// bad input is one line on standard error and status 1.
int convert(Arguments args);
// FILE OUT: log-mel features (raw float32, mel-major) of any audio file; the
// shape goes to standard error.
int mel(Arguments args);
// TEXT [--json]: the Kokoro front end's text and phonetic overrides.
int preprocess(Arguments args);
// KIND CONTENT [--format F]: the words of an SSML say-as tag.
int sayAs(Arguments args);
// WORD [--language LANG]: the phonemes of the grapheme-to-phoneme models.
int g2p(Arguments args);
// TEXT [--voice ID] [--capacity N]: the Kokoro chunker's chunks.
int chunk(Arguments args);
// TEXT [--voice ID | --speaker N] [--variant 5s|15s] [--speed X] [--post] [--out FILE]
// [--models DIR] [--json]: Kokoro speech into a WAV file, one line per chunk.
int speak(Arguments args);
// FILE: a custom vocabulary's kept terms with aliases and weight, the
// loader's warnings and the thresholds.
int vocab(Arguments args);
// DIR TEXT: the token ids of TEXT by the tokenizer in DIR.
int bpe(Arguments args);
// AUDIO VOCAB [--models DIR] [--variant V] [--min-score S]: one line per
// keyword detection (term, score, start and end in seconds).
int spot(Arguments args);
// FILE --variant NAME [--models DIR]: the file through a streaming engine in
// 100 ms buffers; prints each new partial transcript, "EOU" at a confirmed
// end of utterance, then the final text.
int stream(Arguments args);
// FILE [--preset P] [--vocab FILE [--ctc-variant V]] [--models DIR]: the file
// through the sliding-window recognizer in 100 ms buffers; prints each update
// (C or V, confidence, text), then the final transcript.
int live(Arguments args);
// FILE [--models DIR] [--stream]: the file's speech segments (start–end in
// seconds), or its speech start and end events.
int vad(Arguments args);
// FILE [--models DIR] [--json]: one line per speaker segment (start and end
// in seconds, speaker id), or the result's JSON form.
int diarize(Arguments args);

// TEXT [--voice NAME | --voice-file F] [--seed N] [--temperature T] [--post] [--stream]
// [--out FILE] [--models DIR]: PocketTTS speech into a WAV file; with --stream one line per frame.
int pocketSpeak(Arguments args);
// AUDIO OUT [--models DIR]: a PocketTTS voice cloned from AUDIO, saved to OUT.
int pocketClone(Arguments args);

}  // namespace vocalith_tool
