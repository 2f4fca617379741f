/*
 * Runs audio conversion end to end: files, PCM buffers, sample buffers and plain sample vectors go
 * in, and mono float samples at the converter's rate come out, 16 kHz unless a test picks another.
 * Input comes from sox and ffmpeg commands run through makeFixture, from bytes assembled here, or
 * from computed tones. Results are held against ffmpeg's own output, a tone computed at the new
 * rate, or the same arithmetic repeated in the test. Equality is exact where no filtering or
 * rounding comes between, and a signal-to-noise floor is used elsewhere. Failure tests check the
 * error's type and text, since callers see both. The file tests share one fixture directory, so a
 * file name used in two tests means the same file.
 */
#include "vocalith/audio/AudioConverter.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>

#include "AudioFixtures.hpp"
#include "support/FlacHeader.hpp"
#include "support/HostileFiles.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/audio/AudioFile.hpp"
#include "vocalith/audio/AudioSourceError.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"
#include "vocalith/audio/DiskBackedAudioSampleSource.hpp"

using namespace vocalith;
using namespace vocalith::audiotest;

namespace {

// The phase starts at zero and is computed in double from the index, so the same tone generated at
// two rates lines up in time: sample 3 at 48000 Hz and sample 1 at 16000 Hz are the same instant.
// The tests rely on this to compare resampled output with a tone made directly at the new rate.
std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude = 0.5f) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

// A non-interleaved float buffer with one signal per channel.
AudioPcmBuffer planarBuffer(double rate, const std::vector<std::vector<float>>& channels) {
  const auto format = AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size()));
  // Capacity comes from the first channel alone, so no other channel may be longer, or the copy
  // below would write past its plane. At least one channel is required.
  AudioPcmBuffer buffer(*format, static_cast<std::uint32_t>(channels[0].size()));
  for (std::size_t c = 0; c < channels.size(); ++c) {
    // 4 is the size of a float in bytes.
    std::memcpy(buffer.floatChannelData(static_cast<std::uint32_t>(c)), channels[c].data(), channels[c].size() * 4);
  }
  // The frame length is separate from the capacity; until it is set the buffer counts as holding
  // no frames, whatever was copied in.
  buffer.setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
  return buffer;
}

// Without a format or precision, to_chars writes the fewest digits that read back as the same
// double, which is the form the debug log uses for its ratio. It adds no terminator, so the end
// pointer bounds the string.
std::string shortest(double value) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// One row of the format table: a fixture file name, the shell command that makes it, and the
// channel count that decides whether the reference needs a mixing filter.
struct FileCase {
  const char* name;
  const char* command;  // {out} is the file; {speech} the spoken sentence
  int channels;
};

// Test output names the case, not the record's bytes.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

// Fills in the spoken sentence's path, quoted for the shell, and leaves {out} for makeFixture.
// Only the first {speech} is replaced, so a command can name it once; 8 is the length of that
// placeholder.
std::filesystem::path makeCase(const FileCase& c) {
  std::string command = c.command;
  const auto at = command.find("{speech}");
  if (at != std::string::npos) command.replace(at, 8, quoted(speechWav()));
  return makeFixture(c.name, command);
}

// The file extension matters, because sox and ffmpeg choose the container from it. Names must also
// stay distinct once punctuation becomes underscores, as they turn into test names. AudioFileTest
// picks the six-channel WAV by its index, 7, so a row inserted before it changes what that test
// reads.
const FileCase kFileCases[] = {
    {"speech.wav", "cp {speech} {out}", 1},
    {"speech-22k.aiff", "sox {speech} {out}", 1},
    {"speech-stereo-44k.mp3",
     "ffmpeg -v error -i {speech} -f lavfi -i sine=f=300:r=22050:d=30 -filter_complex "
     "'[0][1]amerge=inputs=2,aresample=44100' -c:a libmp3lame -b:a 128k {out}",
     2},
    {"speech-48k.m4a", "ffmpeg -v error -i {speech} -ar 48000 -c:a aac -b:a 96k {out}", 1},
    {"speech-48k.ogg", "ffmpeg -v error -i {speech} -ar 48000 -c:a libvorbis {out}", 1},
    {"speech.opus", "ffmpeg -v error -i {speech} -c:a libopus {out}", 1},
    {"tones-stereo-44k.flac", "sox -n -r 44100 -c 2 {out} synth 2.5 sine 440 sine 1000", 2},
    {"tones-6ch-48k.wav",
     "sox -n -r 48000 -c 6 -b 16 {out} synth 1.7 sine 200 sine 300 sine 400 sine 500 sine 600 sine 700", 6},
    {"tones-6ch-48k.m4a",
     "ffmpeg -v error -f lavfi -i sine=f=250:r=48000:d=1.3 -af "
     "'pan=5.1|c0=c0|c1=0.5*c0|c2=0.25*c0|c3=0*c0|c4=0.8*c0|c5=0.1*c0' "
     "-c:a aac {out}",
     6},
    {"speech-float-stereo-16k.wav",
     "ffmpeg -v error -i {speech} -f lavfi -i sine=f=700:r=22050:d=30 -filter_complex "
     "'[0][1]amerge=inputs=2,aresample=16000' -c:a pcm_f32le {out}",
     2},
};

}  // namespace

// One case per format, so each names its own failure.
class AudioConverterAgreementTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(AudioConverterAgreementTest, AgreesWithTheFfmpegCommandLine) {
  const FileCase& c = GetParam();
  const auto path = makeCase(c);
  const auto ours = AudioConverter().resampleAudioFile(path);
  // Several channels are mixed with equal weights in the reference too, because ffmpeg's default
  // downmix weights channels by their speaker position and would not match the converter. A mono
  // file needs no filter.
  const auto reference = ffmpegReference(path, 16000, c.channels > 1 ? equalMixFilter(c.channels) : "");
  // Stops here if the reference command gave nothing, since the comparisons below would then say
  // nothing about the converter.
  ASSERT_FALSE(reference.empty());
  // The two resampling runs may round the length or flush the tail differently, so two samples of
  // slack are allowed.
  EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 2.0);
  // 60 dB means the difference has about a thousandth of the signal's amplitude.
  EXPECT_GT(snrDb(reference, ours), 60.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioConverterAgreementTest, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and underscores:
                             // "speech-22k.aiff" becomes "speech_22k_aiff". The cast is needed
                             // because isalnum is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Damages real files in several ways and expects each to fail with AudioFileError, of the right
// kind and naming the path. Data that cannot be recognised is cannotOpen; a header that is
// complete but has no samples behind it is readFailed.
TEST(AudioConverterFileTest, BadFilesFailWithTheFileError) {
  const auto dir = fixtureDir();
  const auto speech = speechWav();
  std::string wav;
  {
    std::ifstream in(speech, std::ios::binary);
    wav.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const auto mp3 = makeFixture("bad-source.mp3", "ffmpeg -v error -i " + quoted(speech) + " -c:a libmp3lame {out}");
  std::string mp3Bytes;
  {
    std::ifstream in(mp3, std::ios::binary);
    mp3Bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string noise(20000, '\0');
  // A fixed multiplicative pattern instead of a random source, so the bytes are the same in every
  // run and a failure can be repeated. Index 1, for example, gives 2654435761 >> 13 = 324027,
  // whose low byte is 187.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);

  struct Case {
    const char* name;
    std::string bytes;  // written to the file, except for "missing"
    AudioFileError::Kind kind;
  };
  // The WAV cuts assume the plain 44-byte header: 30 bytes ends inside the format fields, while 44
  // bytes ends exactly where the samples would begin. That difference is what separates cannotOpen
  // from readFailed.
  const Case cases[] = {
      {"missing.wav", "", AudioFileError::Kind::cannotOpen},
      {"empty.wav", "", AudioFileError::Kind::cannotOpen},
      {"text.txt", "This is not audio at all.\nJust some words.\n", AudioFileError::Kind::cannotOpen},
      {"noise.wav", noise, AudioFileError::Kind::cannotOpen},
      {"noise.mp3", noise.substr(0, 3000), AudioFileError::Kind::cannotOpen},
      {"cut-header.wav", wav.substr(0, 30), AudioFileError::Kind::cannotOpen},
      {"cut-before-data.wav", wav.substr(0, 44), AudioFileError::Kind::readFailed},
      {"cut.mp3", mp3Bytes.substr(0, 200), AudioFileError::Kind::cannotOpen},
  };
  const AudioConverter converter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "bad" / c.name;
    std::filesystem::create_directories(path.parent_path());
    // The missing file is left unwritten although its directory exists, so the failure is about
    // the file itself.
    if (std::string(c.name) != "missing.wav") writeBytes(path, c.bytes);
    try {
      const auto samples = converter.resampleAudioFile(path);
      ADD_FAILURE() << "no error, " << samples.size() << " samples";
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

// A FIFO nothing writes to would hold the reader for good, and a device
// such as /dev/zero never ends: every way in refuses them at once, naming
// the file. (Audio is read as a stream: a regular file has no size limit.)
TEST(AudioConverterFileTest, FilesThatAreNoRegularFilesAreRefusedAtOnce) {
  const auto path = fixtureDir() / "device.wav";
  const std::string refusal = "Cannot open audio file " + path.string() + ": not a regular file";
  struct Reader {
    const char* name;
    std::function<void()> read;
    std::string message;
  };
  // The same refusal reaches the caller through four entry points. The first two pass it on
  // unchanged, the disk-backed factory puts its own prefix before it, and the mapped sample file
  // words it differently because it does not go through the audio file's text.
  const Reader readers[] = {
      {"audio file", [&] { AudioFile file(path); }, refusal},
      {"converter", [&] { AudioConverter().resampleAudioFile(path); }, refusal},
      {"disk-backed source", [&] { AudioSourceFactory().makeDiskBackedSource(path, 16000); },
       "Processing failed: Streaming audio source creation failed: " + refusal},
      {"mapped sample file", [&] { DiskBackedAudioSampleSource source(path); },
       "open " + path.string() + ": Not a regular file"},
  };
  for (const testsupport::HostileCase& hostile : testsupport::kHostileFiles) {
    // An oversized file is still a regular file, so the refusal tested here does not apply to it.
    if (hostile.kind == testsupport::HostileFile::oversized) continue;
    // Each kind takes the place of the previous one at the same path, so the expected messages can
    // be built once, before the loop.
    testsupport::placeHostileFile(path, hostile.kind);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(hostile.name) + ", " + reader.name);
      EXPECT_EQ(testsupport::failureOf(reader.read), reader.message);
    }
  }
  // Leaves no special file behind in the directory the other tests use.
  std::filesystem::remove(path);
}

// A mono 16-bit WAV declaring `rate`; with 16 samples it is 76 bytes long.
static std::string wavDeclaringRate(std::uint32_t rate, int samples) {
  // Writes the low byte first, as WAV requires: le(1000, 2) gives the bytes E8 03.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  std::string data;
  // A ramp from 0 to 31000 that repeats every 32 samples, which stays inside the 16-bit range.
  for (int i = 0; i < samples; ++i) data += le(static_cast<std::uint32_t>((i % 32) * 1000), 2);
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte header counts as 36. With 16
  // samples the data is 32 bytes, the size field says 68 and the file has 76. The byte rate is
  // twice the sample rate, and for the largest rate tested, 2147483647, that still fits in 32
  // bits.
  return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
         le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" +
         le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

// A header's rate sizes buffers and the resampling ratio: rates outside
// 1 kHz to 768 kHz are refused before anything is allocated from them, with
// the converter's error (whole files) or the sample source's (disk-backed).
TEST(AudioConverterFileTest, DeclaredRatesOutsideTheSupportedRangeAreRefused) {
  struct Case {
    std::uint32_t rate;
    bool accepted;
  };
  // Holds both sides of each limit, 999 and 1000, 768000 and 768001, besides two extreme values.
  const Case cases[] = {{2147483647, false}, {1, false}, {999, false}, {768001, false}, {1000, true}, {768000, true}};
  // Temporary files go to the fixture directory for the length of this test, so that the scan at
  // the end can see any that were left behind.
  testsupport::ScopedEnvironment tmpdir("TMPDIR", fixtureDir().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto path = fixtureDir() / ("rate-" + std::to_string(c.rate) + ".wav");
    if (c.accepted) {
      // Long enough for the resampler to give something back.
      writeBytes(path, wavDeclaringRate(c.rate, 4000));
      // 4000 samples become 64000 at a declared rate of 1000 Hz, but only about 83 at 768000 Hz.
      const double expected = 4000.0 * 16000 / c.rate;
      const auto samples = AudioConverter().resampleAudioFile(path);
      EXPECT_NEAR(static_cast<double>(samples.size()), expected, 2.0);
      auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
      EXPECT_NEAR(static_cast<double>(source.sampleCount()), expected, 2.0);
      // Must come before the scan at the end of the test, which accepts no streaming file in this
      // directory, not even one from an accepted rate.
      source.cleanup();
      continue;
    }
    writeBytes(path, wavDeclaringRate(c.rate, 16));
    // Confirms that the extreme rate comes from a tiny file, so its length cannot be the reason
    // for the refusal.
    ASSERT_EQ(std::filesystem::file_size(path), 76u);
    try {
      (void)AudioConverter().resampleAudioFile(path);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
      // What is wrong with the file: its rate.
      EXPECT_EQ(e.description(), "Cannot convert audio at a sample rate of " + std::to_string(c.rate) +
                                     " Hz. Rates from 1000 to 768000 Hz can be converted.");
    }
    try {
      (void)AudioSourceFactory().makeDiskBackedSource(path, 16000);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& e) {
      // The sample source reports the whole format it could not convert, where the converter names
      // just the rate and the range.
      EXPECT_EQ(e.message(), "Unsupported audio format 1 ch, " + std::to_string(c.rate) +
                                 " Hz, Float32, deinterleaved; failed to create converter");
    }
  }
  // A refused rate must not leave a half-made temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(fixtureDir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vocalith-streaming-")) << entry.path();
  }
}

// ffmpeg can open a picture as a file with a video stream, so opening succeeds and the failure
// comes later, when no audio stream is found. That is why the kind is noAudioTrack and not
// cannotOpen.
TEST(AudioConverterFileTest, ImagesHaveNoAudioTrack) {
  const auto png = makeFixture("picture.png", "ffmpeg -v error -f lavfi -i color=c=red:s=16x16:d=1 -frames:v 1 {out}");
  try {
    (void)AudioConverter().resampleAudioFile(png);
    ADD_FAILURE() << "no error";
  } catch (const AudioFileError& e) {
    EXPECT_EQ(e.kind(), AudioFileError::Kind::noAudioTrack);
    EXPECT_EQ(std::string(e.what()), "No audio track in " + png.string());
  }
}

TEST(AudioConverterFileTest, FileWithoutFramesGivesNothingAndCutDataGivesWhatIsThere) {
  // Trimming to zero length leaves a valid header with no samples: an empty result, not an error.
  const auto empty = makeFixture("no-frames.wav", "sox -n -r 16000 -c 1 -b 16 {out} trim 0 0");
  EXPECT_TRUE(AudioConverter().resampleAudioFile(empty).empty());

  // The data chunk cut in half: the first half is still good audio.
  const auto tone = makeFixture("tone-16k.wav", "sox -n -r 16000 -c 1 -b 16 {out} synth 1 sine 440");
  std::ifstream in(tone, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto cut = fixtureDir() / "tone-cut.wav";
  // One second at 16 kHz is 32000 bytes of 16-bit samples. Keeping the 44-byte header and 16000
  // bytes leaves 8000 samples, while the header still announces twice as many.
  writeBytes(cut, bytes.substr(0, 44 + 16000));
  const auto samples = AudioConverter().resampleAudioFile(cut);
  EXPECT_EQ(samples.size(), 8000u);
}

// Reading a file with a bound holds no more than the bound, whatever length
// the header gives: the true one, none (a writer that could not seek back) or
// a wrong one.
TEST(AudioConverterFileTest, BoundedReadsGiveUpPastTheBoundWhateverTheHeaderSays) {
  struct Header {
    const char* name;
    std::optional<std::uint64_t> totalSamples;  // none: as written
  };
  // In a FLAC header a total of 0 means the length is unknown. 16000 is too small for both
  // sources: one second at 16 kHz, and only about a third of a second at 44.1 kHz.
  const Header headers[] = {{"true length", std::nullopt}, {"no length", 0}, {"one second", 16000}};
  for (const char* source : {"sox -n -r 16000 -c 1 -b 16 {out} synth 3 sine 440",
                             "sox -n -r 44100 -c 2 -b 16 {out} synth 3 sine 440 sine 1000"}) {
    // Character 10 of the command is the first digit of the rate, '1' for 16000 and '4' for 44100.
    // Changing the start of the commands would break this choice of name.
    const auto written = makeFixture(std::string("tone-3s-") + (source[10] == '1' ? "16k" : "44k") + ".flac", source);
    for (const Header& header : headers) {
      SCOPED_TRACE(std::string(source) + ", " + header.name);
      const auto file = fixtureDir() / "header.flac";
      // Starts from a fresh copy for each header, so that one patched length does not carry over
      // into the next case.
      std::filesystem::copy_file(written, file, std::filesystem::copy_options::overwrite_existing);
      if (header.totalSamples) testsupport::setFlacTotalSamples(file, *header.totalSamples);
      // The unbounded read supplies the exact length for the bounds below, since resampling from
      // 44.1 kHz may end a sample or two away from 48000.
      const std::vector<float> whole = AudioConverter().resampleAudioFile(file);
      EXPECT_NEAR(static_cast<double>(whole.size()), 48000, 2);
      // The bound counts output samples and is inclusive: one too few gives no value at all, not a
      // shortened result, while a bound equal to the length gives everything.
      EXPECT_FALSE(AudioConverter().resampleAudioFile(file, whole.size() - 1));
      EXPECT_FALSE(AudioConverter().resampleAudioFile(file, 0));
      EXPECT_EQ(AudioConverter().resampleAudioFile(file, whole.size()), whole);
    }
  }
}

TEST(AudioConverterFileTest, PathsWithProtocolLookingNamesAreLocalFiles) {
  const auto tone = makeFixture("tone-16k.wav", "sox -n -r 16000 -c 1 -b 16 {out} synth 1 sine 440");
  // To ffmpeg "concat:" is a protocol prefix and "|" separates the files it joins, so a path
  // handed over as it stands could be taken for a list of inputs.
  const auto odd = fixtureDir() / "concat:odd|name.wav";
  std::filesystem::copy_file(tone, odd, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(AudioConverter().resampleAudioFile(odd).size(), 16000u);
}

TEST(AudioConverterFileTest, FileAtTheTargetRateIsReturnedAsDecoded) {
  const auto tone = makeFixture("tone-16k.wav", "sox -n -r 16000 -c 1 -b 16 {out} synth 1 sine 440");
  const auto reference = ffmpegReference(tone, 16000);
  // No resampling takes place at the target rate, so the samples must match exactly, without any
  // tolerance.
  EXPECT_EQ(AudioConverter().resampleAudioFile(tone), reference);
}

TEST(AudioConverterBufferTest, StereoIsAveragedAndResampledLikeTheSameMonoSignal) {
  const auto left = sine(440, 48000, 48000);
  const auto right = sine(1000, 48000, 48000, 0.25f);
  std::vector<float> mix(left.size());
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = (left[i] + right[i]) * 0.5f;

  const AudioConverter converter;
  const auto buffer = planarBuffer(48000, {left, right});
  const auto out = converter.convertBuffer(buffer, converter.targetFormat());
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  // Exact equality shows that the channels are averaged first and the mono signal is then
  // resampled by the same code as plain samples.
  EXPECT_EQ(out, converter.resample(std::span<const float>(mix), 48000, 16000));
  EXPECT_EQ(converter.resampleBuffer(buffer), out);

  // The resampled tone is the tone at the new rate.
  const auto expected = [&] {
    auto l = sine(440, 16000, out.size());
    auto r = sine(1000, 16000, out.size(), 0.25f);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = (l[i] + r[i]) * 0.5f;
    return l;
  }();
  // The first and last 100 samples are left out, because there the resampling filter reaches past
  // the ends of the signal and the output departs from an endless tone.
  EXPECT_GT(snrDb(std::vector<float>(expected.begin() + 100, expected.end() - 100),
                  std::vector<float>(out.begin() + 100, out.end() - 100)),
            60.0);
}

TEST(AudioConverterBufferTest, InterleavedIntegerBuffersConvertLikeFloatOnes) {
  const auto left = sine(300, 44100, 4410);
  const auto right = sine(500, 44100, 4410);
  const auto format = AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 44100, 2, true);
  AudioPcmBuffer ints(*format, 4410);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // Interleaved channels share one block reached through channel 0: left at even positions,
    // right at odd ones. The tones peak at 0.5, which is 16384, so the conversion to 16 bits
    // cannot overflow.
    ints.int16ChannelData(0)[2 * i] = static_cast<std::int16_t>(std::lround(left[i] * 32768.0f));
    ints.int16ChannelData(0)[2 * i + 1] = static_cast<std::int16_t>(std::lround(right[i] * 32768.0f));
  }
  ints.setFrameLength(4410);
  const AudioConverter converter;
  const auto fromInts = converter.convertBuffer(ints, converter.targetFormat());
  const auto fromFloats = converter.convertBuffer(planarBuffer(44100, {left, right}), converter.targetFormat());
  ASSERT_EQ(fromInts.size(), fromFloats.size());
  // Rounding to 16 bits moves each sample by up to half a step, so the two results are close but
  // not equal.
  EXPECT_GT(snrDb(fromFloats, fromInts), 80.0);
}

TEST(AudioConverterBufferTest, SixChannelsAreMixedEquallyAndInterpolatedLinearly) {
  std::vector<std::vector<float>> channels(6, std::vector<float>(4801));
  for (std::size_t c = 0; c < 6; ++c) {
    // Each channel gets a different repeating pattern between -0.4 and about 0.54, so a lost,
    // doubled or unevenly weighted channel changes the mix.
    for (std::size_t i = 0; i < 4801; ++i) channels[c][i] = static_cast<float>((i * (c + 3)) % 17) / 17.0f - 0.4f;
  }
  std::vector<float> mono(4801);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (const auto& ch : channels) sum += ch[i];
    // Summed in channel order and then multiplied by a float sixth. The comparisons below are
    // exact, so another order or a division could differ in the last bit.
    mono[i] = sum * (1.0f / 6.0f);
  }
  const AudioConverter converter(std::nullopt, true);
  const auto buffer = planarBuffer(48000, channels);

  testsupport::LogCapture log;
  const auto out = converter.convertBuffer(buffer, converter.targetFormat());
  // 48000 to 16000 Hz is a step of exactly 3, so output i is input 3 * i with no interpolation.
  // 4801 / 3 is rounded down to 1600.
  ASSERT_EQ(out.size(), 4801u / 3);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], mono[3 * i]) << i;
  EXPECT_EQ(log.messages("AudioConverter"),
            std::vector<std::string>{"Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"});

  // A step that is not whole interpolates between neighbours; past the end
  // the last sample stands.
  const auto at441 = converter.convertBuffer(buffer, *AudioFormat::standard(44100));
  const double step = 48000.0 / 44100.0;
  // The step is about 1.0884 and 4801 / step is about 4410.92, which is cut to 4410.
  ASSERT_EQ(at441.size(), static_cast<std::size_t>(4801 / step));
  // Output 7 falls at 7.619 and so takes 38% of sample 7 and 62% of sample 8. The last one, 4409,
  // falls at about 4798.91, between samples 4798 and 4799.
  for (std::size_t i : {std::size_t{1}, std::size_t{7}, at441.size() - 1}) {
    const double position = step * static_cast<double>(i);
    const auto index = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(index));
    const float expected =
        index + 1 < mono.size() ? (1.0f - fraction) * mono[index] + mono[index + 1] * fraction : mono[index];
    EXPECT_EQ(at441[i], expected) << i;
  }

  // At the output rate: mixed only, and nothing is logged.
  log.reset();
  const auto same = converter.convertBuffer(planarBuffer(16000, channels), converter.targetFormat());
  EXPECT_EQ(same, mono);
  EXPECT_TRUE(log.messages("AudioConverter").empty());
}

TEST(AudioConverterBufferTest, ConversionLogsItsRatioInDebugMode) {
  const AudioConverter converter(std::nullopt, true);
  testsupport::LogCapture log;
  const auto out = converter.convertBuffer(planarBuffer(48000, {sine(440, 48000, 48000)}), converter.targetFormat());
  const auto messages = log.messages("AudioConverter");
  // Has to stop the test on failure, as the next line reads the first message.
  ASSERT_EQ(messages.size(), 1u);
  // The ratio is output samples over input samples, taken from the actual result: exactly 16000
  // samples would give 0.3333333333333333.
  EXPECT_EQ(messages[0], "Audio conversion: 48000 samples → " + std::to_string(out.size()) +
                             " samples, ratio: " + shortest(static_cast<double>(out.size()) / 48000.0));
}

TEST(AudioConverterBufferTest, TargetFormatTestAndSampleExtraction) {
  const AudioConverter converter;
  const auto target = *AudioFormat::standard(16000);
  EXPECT_TRUE(converter.isTargetFormat(target));
  // Each format from here on differs from the target in one property: interleaving, channel count,
  // rate, then sample type. Interleaving counts even for mono, where the memory layout would be
  // the same.
  EXPECT_FALSE(converter.isTargetFormat(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, true)));
  EXPECT_FALSE(converter.isTargetFormat(*AudioFormat::standard(16000, 2)));
  EXPECT_FALSE(converter.isTargetFormat(*AudioFormat::standard(22050)));
  EXPECT_FALSE(converter.isTargetFormat(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 1, false)));

  const auto samples = sine(100, 16000, 1000);
  const auto buffer = planarBuffer(16000, {samples});
  EXPECT_EQ(AudioConverter::extractSamples(buffer), samples);
  EXPECT_EQ(converter.resampleBuffer(buffer), samples);

  // Has room for 16 frames but its frame length was not set, so there is nothing to extract.
  AudioPcmBuffer empty(target, 16);
  EXPECT_TRUE(AudioConverter::extractSamples(empty).empty());
  AudioPcmBuffer ints(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 1, false), 16);
  ints.setFrameLength(16);
  // Integer samples are not converted here; the result is empty although the buffer holds 16
  // frames.
  EXPECT_TRUE(AudioConverter::extractSamples(ints).empty());

  // Only the first channel of an interleaved float buffer.
  AudioPcmBuffer stereo(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 2, true), 3);
  const float data[] = {1, -1, 2, -2, 3, -3};
  std::memcpy(stereo.floatChannelData(0), data, sizeof data);
  stereo.setFrameLength(3);
  // Extraction steps over the other channel's values: positions 0, 2 and 4 of the block.
  EXPECT_EQ(AudioConverter::extractSamples(stereo), (std::vector<float>{1, 2, 3}));
}

TEST(AudioConverterResampleTest, SameRateAndEmptyInputAreReturnedAsTheyAre) {
  const AudioConverter converter;
  const std::vector<float> samples{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(converter.resample(samples, 16000.0), samples);
  EXPECT_TRUE(converter.resample(std::vector<float>{}, 44100.0).empty());
  EXPECT_TRUE(converter.resample(std::span<const float>(), 44100.0, 16000.0).empty());
  try {
    (void)converter.resample(std::span<const float>(samples), 0.0, 16000.0);
    ADD_FAILURE() << "no error";
  } catch (const AudioConverterError& e) {
    EXPECT_EQ(e.kind(), AudioConverterError::Kind::failedToCreateSourceFormat);
    EXPECT_EQ(e.description(), "Cannot convert audio at a sample rate of 0 Hz.");
  }
}

TEST(AudioConverterResampleTest, ConverterAtAnotherRate) {
  const AudioConverter converter(8000.0, false);
  EXPECT_EQ(converter.targetFormat(), *AudioFormat::standard(8000));
  // One second at 22050 Hz, so about 8000 samples are expected at the new rate.
  const auto out = converter.resample(sine(440, 22050, 22050), 22050.0);
  EXPECT_NEAR(static_cast<double>(out.size()), 8000.0, 2.0);
  const auto expected = sine(440, 8000, out.size());
  EXPECT_GT(snrDb(std::vector<float>(expected.begin() + 50, expected.end() - 50),
                  std::vector<float>(out.begin() + 50, out.end() - 50)),
            60.0);
  // A bad target rate is the caller's mistake and fails in the constructor, with a different
  // exception type than a bad source rate.
  EXPECT_THROW(AudioConverter(-1.0, false), std::invalid_argument);
}

TEST(AudioConverterSampleBufferTest, InterleavedIntegersBecomeABufferInTheirOwnFormat) {
  StreamDescription d;
  d.sampleRate = 16000;
  d.isSignedInteger = true;
  d.bitsPerChannel = 16;
  d.channelsPerFrame = 2;
  // Two channels of two bytes each. This must agree with the channel count and bit depth above, as
  // must the 12 bytes of data with the 3 frames.
  d.bytesPerFrame = 4;
  const std::int16_t frames[] = {16384, -16384, 8192, 0, -32768, 32767};
  std::vector<std::byte> bytes(sizeof frames);
  std::memcpy(bytes.data(), frames, sizeof frames);
  const SampleBuffer sampleBuffer(d, 3, bytes);

  const auto pcm = AudioConverter::makePCMBuffer(sampleBuffer);
  EXPECT_EQ(pcm.format(), *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 2, true));
  EXPECT_EQ(pcm.frameLength(), 3u);
  // The arguments are channel, then frame. Integers are divided by 32768, so -16384 becomes -0.5
  // and -32768 becomes exactly -1.
  EXPECT_EQ(pcm.sampleAsFloat(1, 0), -0.5f);
  EXPECT_EQ(pcm.sampleAsFloat(0, 2), -1.0f);

  // Always converted, even at the target rate: the mono mix.
  EXPECT_EQ(AudioConverter().resampleSampleBuffer(sampleBuffer),
            (std::vector<float>{0.0f, 0.125f, (-1.0f + 32767.0f / 32768.0f) * 0.5f}));
}

TEST(AudioConverterSampleBufferTest, FailuresHaveTheirTexts) {
  StreamDescription floatMono = StreamDescription::of(*AudioFormat::standard(16000));
  StreamDescription packed24 = floatMono;
  packed24.isFloat = false;
  packed24.isSignedInteger = true;
  packed24.bitsPerChannel = 24;
  packed24.bytesPerFrame = 3;

  struct Case {
    SampleBuffer buffer;
    AudioConverterError::Kind kind;
    const char* text;
  };
  // Each buffer is wrong in one way. The 24-bit one has the right size, 4 frames of 3 bytes, so
  // only its format can fail; the float one has a good format but 8 bytes where 4 frames need 16.
  const Case cases[] = {
      {SampleBuffer(std::nullopt, 4, std::vector<std::byte>(16)), AudioConverterError::Kind::sampleBufferFormatMissing,
       "Sample buffer is missing a valid audio format description."},
      {SampleBuffer(packed24, 4, std::vector<std::byte>(12)), AudioConverterError::Kind::failedToCreateSourceFormat,
       "Failed to create a source audio format description for CMSampleBuffer."},
      {SampleBuffer(floatMono, 4, std::vector<std::byte>(8)), AudioConverterError::Kind::sampleBufferCopyFailed,
       "Failed to copy samples from CMSampleBuffer (status: -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)AudioConverter().resampleSampleBuffer(c.buffer);
      ADD_FAILURE() << "no error";
    } catch (const AudioConverterError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.description(), c.text);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  // No frames is a valid input and gives an empty result without an error.
  EXPECT_TRUE(AudioConverter().resampleSampleBuffer(SampleBuffer(floatMono, 0, {})).empty());
}

// Pins the exact wording of the messages, including the two that depend on an optional value: a
// missing reason becomes "Unknown error", and a source format error without a rate falls back to
// the sample buffer text.
TEST(AudioConverterErrorTest, EveryCaseHasItsText) {
  const std::pair<AudioConverterError, const char*> cases[] = {
      {AudioConverterError::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
      {AudioConverterError::conversionFailed("Invalid argument"), "Audio conversion failed: Invalid argument"},
      {AudioConverterError::sampleBufferCopyFailed(-12731),
       "Failed to copy samples from CMSampleBuffer (status: -12731)"},
      {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
      {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
      {AudioConverterError::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
      {AudioConverterError::failedToCreateSourceFormat(),
       "Failed to create a source audio format description for CMSampleBuffer."},
      {AudioConverterError::failedToCreateSourceFormat(44100.5),
       "Cannot convert audio at a sample rate of 44100.5 Hz."},
  };
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

TEST(AudioFileTest, ReadsInTheFilesOwnFormatUntilTheEnd) {
  const auto path = makeCase(kFileCases[7]);  // six channels at 48 kHz
  AudioFile file(path);
  EXPECT_EQ(file.processingFormat(), *AudioFormat::standard(48000, 6));
  // 1.7 seconds at 48000 Hz, counted in frames and not in samples over all channels.
  EXPECT_EQ(file.length(), 81600);
  AudioPcmBuffer buffer(file.processingFormat(), 48000);
  std::int64_t total = 0;
  for (;;) {
    file.read(buffer);
    // The end of the file is signalled by a read that leaves zero frames, not by an exception.
    // Here the reads should add up to 81600 although the buffer holds only 48000, so more than one
    // is needed.
    if (buffer.frameLength() == 0) break;
    total += buffer.frameLength();
  }
  EXPECT_EQ(total, 81600);
  EXPECT_EQ(file.framePosition(), 81600);
  // The buffer must have the file's processing format; one with another channel count is refused.
  AudioPcmBuffer wrong(*AudioFormat::standard(48000, 1), 16);
  EXPECT_THROW(file.read(wrong), std::invalid_argument);
}
