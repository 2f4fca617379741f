// The voice-activity peer: runs the Silero network (ONNX, v6) in
// onnxruntime-node over a recording the way the unified 256 ms bundle does,
// for the agreement tests and benchmarks of the voice-activity detector.
// onnxruntime-node is found through NODE_PATH (scripts/setup installs it
// outside the repository).
//
//   node silero_eight_step.js --model M.onnx --samples FILE.f32 [--threads N]
//                             [--out FILE.json] [--time ITERATIONS]
//
// FILE.f32 holds 16 kHz mono float32 samples (raw, little-endian). The
// recording is cut into chunks of 4096 samples (a short last chunk is
// extended with its last sample); each chunk runs as eight steps of 512
// samples, each with the 64 samples before it (the first step's come from the
// previous chunk), carrying the state from step to step and from chunk to
// chunk. A chunk's probability is the largest of its eight. --out writes
// {"probabilities": [...], "hidden": [...], "cell": [...]} (the state after
// each chunk's eighth step); --time runs the whole recording ITERATIONS times
// after a warm-up and prints {"ms": per recording}.
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

const CHUNK = 4096, STEP = 512, CONTEXT = 64, WIDTH = 128;

function parseArguments(argv) {
  const options = { threads: 0, time: 0, out: null };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => { if (i + 1 >= argv.length) throw new Error(a + ' needs a value'); return argv[++i]; };
    if (a === '--model') options.model = value();
    else if (a === '--samples') options.samples = value();
    else if (a === '--threads') options.threads = Number(value());
    else if (a === '--out') options.out = value();
    else if (a === '--time') options.time = Number(value());
    else throw new Error('unknown argument ' + a);
  }
  if (!options.model || !options.samples) throw new Error('--model and --samples are needed');
  return options;
}

function readSamples(file) {
  const bytes = fs.readFileSync(file);
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + (bytes.length & ~3)));
}

async function run(session, samples) {
  const probabilities = [], hidden = [], cell = [];
  let state = new Float32Array(2 * WIDTH);
  let context = new Float32Array(CONTEXT);
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);
  const audio = new Float32Array(CONTEXT + CHUNK);
  for (let at = 0; at < samples.length; at += CHUNK) {
    const n = Math.min(CHUNK, samples.length - at);
    audio.set(context, 0);
    audio.set(samples.subarray(at, at + n), CONTEXT);
    audio.fill(samples[at + n - 1], CONTEXT + n);
    let best = -Infinity;
    for (let k = 0; k < CHUNK / STEP; ++k) {
      const window = audio.slice(k * STEP, k * STEP + STEP + CONTEXT);
      const out = await session.run({
        input: new ort.Tensor('float32', window, [1, STEP + CONTEXT]),
        state: new ort.Tensor('float32', state, [2, 1, WIDTH]),
        sr,
      });
      best = Math.max(best, out.output.data[0]);
      state = Float32Array.from(out.stateN.data);
    }
    probabilities.push(best);
    hidden.push(Array.from(state.subarray(0, WIDTH)));
    cell.push(Array.from(state.subarray(WIDTH)));
    context = audio.slice(CONTEXT + CHUNK - CONTEXT);
  }
  return { probabilities, hidden, cell };
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const session = await ort.InferenceSession.create(options.model, {
    intraOpNumThreads: options.threads, interOpNumThreads: 1, executionMode: 'sequential',
    graphOptimizationLevel: 'all', logSeverityLevel: 3,
  });
  const samples = readSamples(options.samples);
  if (options.time > 0) {
    await run(session, samples);
    const start = process.hrtime.bigint();
    for (let i = 0; i < options.time; ++i) await run(session, samples);
    const ms = Number(process.hrtime.bigint() - start) / 1e6 / options.time;
    process.stdout.write(JSON.stringify({ ms }) + '\n');
    return;
  }
  const result = await run(session, samples);
  const text = JSON.stringify(result);
  if (options.out) fs.writeFileSync(options.out, text);
  else process.stdout.write(text + '\n');
}

main().catch(e => { process.stderr.write('silero_eight_step: ' + (e && e.message ? e.message : e) + '\n'); process.exit(1); });
