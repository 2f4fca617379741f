// Runs an ONNX model with onnxruntime-node: the numerical and speed peer of
// the model runtime's agreement tests and benchmarks. onnxruntime-node is
// found through NODE_PATH (scripts/setup installs it outside the repo).
//
//   node run_onnx.js --model M.onnx [--threads N] [--input NAME=FILE.npy]...
//                    [--out DIR] [--sequence NAME] [--feed OUTPUT=INPUT]...
//                    [--time ITERATIONS]
//
// --sequence NAME runs one step per entry of NAME's first axis, feeding each
// --feed output back as the named input of the next step; the outputs of the
// steps are stacked along a new first axis. --time runs the model (or the
// sequence) ITERATIONS times after a warm-up and prints {"ms": per run,
// "rssMb": the process's peak resident size}.
// Inputs are float32, float16-free .npy files (int64 and int32 too); outputs
// are written as DIR/NAME.npy in float32 (int64 outputs as int64).
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

function readNpy(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 1, 6) !== 'NUMPY') throw new Error(file + ': not a .npy file');
  const major = bytes[6];
  const headerLength = major === 1 ? bytes.readUInt16LE(8) : bytes.readUInt32LE(8);
  const start = major === 1 ? 10 : 12;
  const header = bytes.toString('latin1', start, start + headerLength);
  const descr = /'descr':\s*'([^']*)'/.exec(header)[1];
  const shape = /'shape':\s*\(([^)]*)\)/.exec(header)[1].split(',').map(s => s.trim()).filter(s => s).map(Number);
  const body = bytes.subarray(start + headerLength);
  const count = shape.reduce((a, b) => a * b, 1);
  const copy = (Type, size) => new Type(body.buffer.slice(body.byteOffset, body.byteOffset + count * size));
  if (descr === '<f4') return { type: 'float32', data: copy(Float32Array, 4), shape };
  if (descr === '<i8') return { type: 'int64', data: copy(BigInt64Array, 8), shape };
  if (descr === '<i4') return { type: 'int32', data: copy(Int32Array, 4), shape };
  throw new Error(file + ': element type ' + descr + ' is not supported');
}

function writeNpy(file, type, data, shape) {
  const descr = type === 'int64' ? '<i8' : type === 'int32' ? '<i4' : '<f4';
  const dims = shape.length === 1 ? `${shape[0]},` : shape.join(', ');
  let header = `{'descr': '${descr}', 'fortran_order': False, 'shape': (${dims}), }`;
  const total = Math.ceil((10 + header.length + 1) / 64) * 64;
  header = header.padEnd(total - 10 - 1, ' ') + '\n';
  const prefix = Buffer.alloc(10);
  Buffer.from('\x93NUMPY', 'latin1').copy(prefix, 0);
  prefix[6] = 1;
  prefix[7] = 0;
  prefix.writeUInt16LE(header.length, 8);
  const values = type === 'int64' || type === 'int32' ? data : Float32Array.from(data);
  fs.writeFileSync(file, Buffer.concat([prefix, Buffer.from(header, 'latin1'),
    Buffer.from(values.buffer, values.byteOffset, values.byteLength)]));
}

function parseArguments(argv) {
  const options = { threads: 0, inputs: {}, feeds: {}, out: null, sequence: null, time: 0 };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const value = () => { if (i + 1 >= argv.length) throw new Error(a + ' needs a value'); return argv[++i]; };
    if (a === '--model') options.model = value();
    else if (a === '--threads') options.threads = Number(value());
    else if (a === '--input') { const [k, v] = value().split('='); options.inputs[k] = v; }
    else if (a === '--feed') { const [k, v] = value().split('='); options.feeds[k] = v; }
    else if (a === '--out') options.out = value();
    else if (a === '--sequence') options.sequence = value();
    else if (a === '--time') options.time = Number(value());
    else throw new Error('unknown argument ' + a);
  }
  if (!options.model) throw new Error('--model is needed');
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const session = await ort.InferenceSession.create(options.model, {
    intraOpNumThreads: options.threads, interOpNumThreads: 1, executionMode: 'sequential',
    graphOptimizationLevel: 'all', logSeverityLevel: 3,
  });
  const tensors = {};
  for (const [name, file] of Object.entries(options.inputs)) {
    const a = readNpy(file);
    tensors[name] = { ...a };
  }
  const tensor = a => new ort.Tensor(a.type, a.data, a.shape);
  // One run of the model, or of the whole sequence; returns the outputs.
  async function runOnce() {
    if (!options.sequence) {
      const feeds = {};
      for (const [name, a] of Object.entries(tensors)) feeds[name] = tensor(a);
      const out = await session.run(feeds);
      const result = {};
      for (const [name, t] of Object.entries(out)) result[name] = [{ type: t.type, data: t.data, shape: t.dims }];
      return result;
    }
    const all = tensors[options.sequence];
    const steps = all.shape[0], rest = all.shape.slice(1);
    const size = rest.reduce((a, b) => a * b, 1);
    const state = {};
    const result = {};
    for (let s = 0; s < steps; ++s) {
      const feeds = {};
      for (const [name, a] of Object.entries(tensors))
        if (name !== options.sequence) feeds[name] = tensor(a);
      for (const [input, t] of Object.entries(state)) feeds[input] = t;
      feeds[options.sequence] =
        new ort.Tensor(all.type, all.data.slice(s * size, (s + 1) * size), rest);
      const out = await session.run(feeds);
      for (const [name, t] of Object.entries(out)) {
        (result[name] = result[name] || []).push({ type: t.type, data: t.data, shape: t.dims });
        if (options.feeds[name]) state[options.feeds[name]] = t;
      }
    }
    return result;
  }
  if (options.time > 0) {
    for (let i = 0; i < Math.min(5, options.time); ++i) await runOnce();
    const start = process.hrtime.bigint();
    for (let i = 0; i < options.time; ++i) await runOnce();
    const ms = Number(process.hrtime.bigint() - start) / 1e6 / options.time;
    // The peak resident size of this process, in MiB (maxRSS is in KiB).
    const rssMb = process.resourceUsage().maxRSS / 1024;
    process.stdout.write(JSON.stringify({ ms, rssMb }) + '\n');
    return;
  }
  const result = await runOnce();
  if (options.out) {
    fs.mkdirSync(options.out, { recursive: true });
    for (const [name, steps] of Object.entries(result)) {
      const first = steps[0];
      const size = first.data.length;
      const Type = first.type === 'int64' ? BigInt64Array : first.type === 'int32' ? Int32Array : Float32Array;
      const data = new Type(size * steps.length);
      steps.forEach((step, i) => data.set(step.data, i * size));
      const shape = options.sequence ? [steps.length, ...first.shape] : first.shape;
      writeNpy(path.join(options.out, name.replace(/[^A-Za-z0-9_.-]/g, '_') + '.npy'), first.type, data, shape);
    }
  }
}

main().catch(e => { process.stderr.write('run_onnx: ' + (e && e.message ? e.message : e) + '\n'); process.exit(1); });
