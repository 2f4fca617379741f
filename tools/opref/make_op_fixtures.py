#!/usr/bin/python3
"""Writes the reference fixtures of the model runtime's operation tests:
small random inputs and the outputs an independent reference computes for
them (PyTorch where it has the operation, numpy written from the operation's
public definition otherwise), as .npy files with one cases.json per family
under ModelRuntime/tests/fixtures/ops/<family>/.

    /usr/bin/python3 tools/opref/make_op_fixtures.py [OUT_DIR]

Needs Debian's python3-numpy and python3-torch. Seeded: running it again
writes the same files. The tests (ModelRuntime/tests/ops) build a one-
operation bundle per case with BundleWriter, run it and compare.

cases.json holds a list of cases:
  {"name", "op", "inputs": [{"name", "file", "dtype", "arg"?}],
   "constants": [... the same, written into the bundle],
   "lists": {"values": ["a", "b"]}, "args": {literal arguments},
   "outputs": [{"file"}], "tolerance": relative and absolute}
An input without "arg" is named only in "lists".
"""
import argparse
import json
import math
import os
import shutil

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The command line before the heavy imports: --help answers without them.
_parser = argparse.ArgumentParser(prog="make_op_fixtures.py", description=__doc__.split("\n\n")[0])
_parser.add_argument("out", nargs="?", metavar="OUT_DIR",
                     default=os.path.join(ROOT, "ModelRuntime", "tests", "fixtures", "ops"),
                     help="where the families go (default: ModelRuntime/tests/fixtures/ops)")
OUT = _parser.parse_args().out

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

rng = np.random.default_rng(2026)
torch.manual_seed(2026)


def rand(*shape, low=-1.0, high=1.0):
    return rng.uniform(low, high, size=shape).astype(np.float32)


def half(a):
    """The values an fp16 input holds."""
    return a.astype(np.float16).astype(np.float32)


def save(path, array):
    np.save(path, np.ascontiguousarray(array))


class Family:
    def __init__(self, name):
        self.name = name
        self.dir = os.path.join(OUT, name)
        self.cases = []

    def add(self, name, op, inputs=(), constants=(), lists=None, args=None, outputs=(), tolerance=1e-4):
        def store(prefix, items):
            entries = []
            for item in items:
                arg_name, array, dtype = item[0], item[1], item[2]
                value_name = item[3] if len(item) > 3 else arg_name
                file = f"{name}.{value_name}.npy"
                if dtype == "fp16":
                    save(os.path.join(self.dir, file), np.asarray(array, dtype=np.float16))
                elif dtype in ("fp32",):
                    save(os.path.join(self.dir, file), np.asarray(array, dtype=np.float32))
                elif dtype == "bool":
                    save(os.path.join(self.dir, file), np.asarray(array, dtype=bool))
                else:
                    save(os.path.join(self.dir, file), np.asarray(array, dtype=np.int32))
                entry = {"name": value_name, "file": file, "dtype": dtype}
                if arg_name is not None:
                    entry["arg"] = arg_name
                entries.append(entry)
            return entries

        outs = []
        for i, out in enumerate(outputs):
            file = f"{name}.out{i}.npy"
            out = np.asarray(out)
            if out.dtype.kind in "iub":
                save(os.path.join(self.dir, file), out.astype(np.int32))
            else:
                save(os.path.join(self.dir, file), out.astype(np.float32))
            outs.append({"file": file})
        self.cases.append({
            "name": name, "op": op,
            "inputs": store("in", inputs), "constants": store("const", constants),
            "lists": lists or {}, "args": args or {}, "outputs": outs, "tolerance": tolerance,
        })

    def write(self):
        with open(os.path.join(self.dir, "cases.json"), "w") as f:
            json.dump(self.cases, f, indent=1)
            f.write("\n")


def family(name):
    f = Family(name)
    shutil.rmtree(f.dir, ignore_errors=True)
    os.makedirs(f.dir)
    return f


FP16 = 4e-3  # relative and absolute, for results rounded to half precision

# --- attention and products ------------------------------------------------------


def softmax(x, axis=-1):
    x = x - np.max(x, axis=axis, keepdims=True)
    e = np.exp(x)
    return e / np.sum(e, axis=axis, keepdims=True)


def sdpa(q, k, v, mask=None):
    q, k, v = (np.asarray(a, dtype=np.float64) for a in (q, k, v))
    scores = q @ np.swapaxes(k, -1, -2) / math.sqrt(q.shape[-1])
    if mask is not None:
        scores = np.where(mask, scores, -np.inf) if mask.dtype == bool else scores + mask
    return softmax(scores) @ v


def attention():
    f = family("attention")
    q, k, v = rand(2, 4, 5, 8), rand(2, 4, 7, 8), rand(2, 4, 7, 6)
    f.add("sdpa_plain", "scaled_dot_product_attention",
          [("query", q, "fp32"), ("key", k, "fp32"), ("value", v, "fp32")], outputs=[sdpa(q, k, v)])
    mask = rng.uniform(size=(5, 7)) > 0.3
    mask[:, 0] = True
    f.add("sdpa_boolean_mask_broadcast", "scaled_dot_product_attention",
          [("query", q, "fp32"), ("key", k, "fp32"), ("value", v, "fp32"), ("attn_mask", mask, "bool")],
          outputs=[sdpa(q, k, v, mask)])
    additive = rand(1, 1, 5, 7) * 3
    f.add("sdpa_additive_mask", "scaled_dot_product_attention",
          [("query", q, "fp32"), ("key", k, "fp32"), ("value", v, "fp32"), ("attn_mask", additive, "fp32")],
          outputs=[sdpa(q, k, v, additive)])
    # Key and value shared by every head (broadcast batch dimensions), rank 3 query.
    q3, k3, v3 = rand(3, 4, 16), rand(1, 9, 16), rand(1, 9, 16)
    f.add("sdpa_broadcast_heads", "scaled_dot_product_attention",
          [("query", q3, "fp32"), ("key", k3, "fp32"), ("value", v3, "fp32")], outputs=[sdpa(q3, k3, v3)])
    qh, kh, vh = rand(1, 2, 3, 8), rand(1, 2, 4, 8), rand(1, 2, 4, 8)
    f.add("sdpa_fp16", "scaled_dot_product_attention",
          [("query", qh, "fp16"), ("key", kh, "fp16"), ("value", vh, "fp16")],
          outputs=[sdpa(half(qh), half(kh), half(vh))], tolerance=FP16)
    # One query row (a decoding step) against a long key sequence.
    q1, k1, v1 = rand(1, 8, 1, 32), rand(1, 8, 70, 32), rand(1, 8, 70, 32)
    f.add("sdpa_one_row", "scaled_dot_product_attention",
          [("query", q1, "fp32"), ("key", k1, "fp32"), ("value", v1, "fp32")], outputs=[sdpa(q1, k1, v1)])

    def einsum(name, equation, *shapes, dtype="fp32"):
        arrays = [rand(*s) for s in shapes]
        ref = np.einsum(equation, *[half(a) if dtype == "fp16" else a for a in arrays])
        names = [f"v{i}" for i in range(len(arrays))]
        f.add(name, "einsum", [(None, a, dtype, n) for a, n in zip(arrays, names)], lists={"values": names},
              args={"equation": equation}, outputs=[ref], tolerance=FP16 if dtype == "fp16" else 1e-4)

    einsum("einsum_rank4_public", "nchw,nwhu->nchu", (2, 3, 4, 5), (2, 5, 4, 6))
    einsum("einsum_rank3_public", "chw,whu->chu", (3, 4, 5), (5, 4, 2))
    einsum("einsum_attention_scores", "bhqd,bhkd->bhqk", (1, 2, 3, 8), (1, 2, 5, 8))
    einsum("einsum_ellipsis_broadcast", "...ij,...jk->...ik", (2, 1, 3, 4), (5, 4, 2))
    einsum("einsum_implicit_output", "ij,jk", (3, 4), (4, 5))
    einsum("einsum_sum_and_outer", "ij,k->ik", (3, 4), (2,))
    einsum("einsum_transpose_one_operand", "ijk->kij", (2, 3, 4))
    einsum("einsum_reduce_one_operand", "ijk->j", (2, 3, 4))
    einsum("einsum_fp16", "ij,jk->ik", (3, 4), (4, 2), dtype="fp16")

    def conv_t(name, x, w, args, bias=None, dtype="fp32", output_padding=0, crop=None):
        xt = torch.tensor(half(x) if dtype == "fp16" else x, dtype=torch.float64)
        wt = torch.tensor(half(w) if dtype == "fp16" else w, dtype=torch.float64)
        bt = torch.tensor(bias, dtype=torch.float64) if bias is not None else None
        spatial = x.ndim - 2
        fn = F.conv_transpose1d if spatial == 1 else F.conv_transpose2d
        pad = args.get("pad", [0] * (2 * spatial))
        sym = [pad[2 * i] for i in range(spatial)]
        ref = fn(xt, wt, bt, stride=args.get("strides", 1), padding=tuple(sym), output_padding=output_padding,
                 groups=args.get("groups", 1), dilation=args.get("dilations", 1)).numpy()
        if crop is not None:
            ref = crop(ref)
        inputs = [("x", x, dtype)]
        constants = [("weight", w, dtype)]
        if bias is not None:
            constants.append(("bias", bias, "fp32"))
        f.add(name, "conv_transpose", inputs, constants, args=args, outputs=[ref],
              tolerance=FP16 if dtype == "fp16" else 1e-4)

    conv_t("conv_transpose_1d_stride", rand(2, 6, 9), rand(6, 4, 5),
           {"strides": [3], "pad_type": "custom", "pad": [1, 1]}, bias=rand(4))
    conv_t("conv_transpose_1d_upsampler", rand(1, 16, 12), rand(16, 8, 16),
           {"strides": [8], "pad_type": "custom", "pad": [4, 4]}, bias=rand(8))
    conv_t("conv_transpose_2d_groups_dilation", rand(1, 4, 5, 6), rand(4, 3, 3, 2),
           {"strides": [2, 1], "dilations": [1, 2], "groups": 2, "pad_type": "custom", "pad": [1, 1, 0, 0]})
    # Output padding asked for through output_shape: the extra places hold the bias.
    x = rand(1, 3, 5)
    conv_t("conv_transpose_output_shape", x, rand(3, 2, 3),
           {"strides": [2], "pad_type": "custom", "pad": [1, 1], "output_shape": [1, 2, 10]},
           bias=rand(2), output_padding=1)
    # same: the result is input * stride long, the padding split as evenly as it goes.
    def crop_same(ref, n=7, s=2):
        total = ref.shape[-1] - n * s
        return ref[..., total // 2: total // 2 + n * s]
    conv_t("conv_transpose_same", rand(1, 2, 7), rand(2, 3, 4), {"strides": [2], "pad_type": "same"},
           crop=crop_same)
    conv_t("conv_transpose_fp16", rand(1, 4, 6), rand(4, 2, 3), {"strides": [2]}, dtype="fp16")
    x = rand(2, 3, 4)
    f.add("linear_activation", "linear_activation", [("x", x, "fp32")], args={"alpha": 1.5, "beta": -0.25},
          outputs=[1.5 * x - 0.25])
    f.write()


# --- compressed weights ----------------------------------------------------------

def compression():
    f = family("compression")
    # Palettes per block along the first axis, every index width.
    for bits, dtype in [(1, "uint1"), (2, "uint2"), (3, "uint3"), (4, "uint4"), (6, "uint6"), (8, "uint8")]:
        indices = rng.integers(0, 2 ** bits, size=(4, 6))
        lut = rand(2, 1, 2 ** bits, 1)
        dense = np.empty((4, 6), np.float32)
        for i in range(4):
            for j in range(6):
                dense[i, j] = lut[i // 2, 0, indices[i, j], 0]
        f.add(f"lut_to_dense_{bits}bit", "constexpr_lut_to_dense", [],
              [("indices", indices, dtype), ("lut", lut, "fp32")], outputs=[dense])
    # Vector palettes: each index gives 2 values along axis 1.
    indices = rng.integers(0, 4, size=(3, 2))
    lut = rand(1, 1, 4, 2)
    dense = np.empty((3, 4), np.float32)
    for i in range(3):
        for j in range(2):
            dense[i, 2 * j: 2 * j + 2] = lut[0, 0, indices[i, j]]
    f.add("lut_to_dense_vector", "constexpr_lut_to_dense", [],
          [("indices", indices, "uint2"), ("lut", lut, "fp16")], args={"vector_axis": 1}, outputs=[dense],
          tolerance=FP16)
    # The older form: one palette, indices packed into bytes from the lowest bit up.
    for bits in (2, 4):
        values = rng.integers(0, 2 ** bits, size=12)
        packed = np.zeros((12 * bits + 7) // 8, np.int64)
        for i, v in enumerate(values):
            for b in range(bits):
                bit = i * bits + b
                packed[bit // 8] |= ((int(v) >> b) & 1) << (bit % 8)
        lut = rand(2 ** bits)
        f.add(f"lut_to_dense_packed_{bits}bit", "constexpr_lut_to_dense", [],
              [("indices", packed, "uint8"), ("lut", lut, "fp32")], args={"shape": [3, 4]},
              outputs=[lut[values].reshape(3, 4)])
    q = rng.integers(-128, 128, size=(4, 3))
    zero = rng.integers(-3, 4, size=4)
    scale = rand(4, low=0.01, high=0.1)
    f.add("affine_dequantize_per_channel", "constexpr_affine_dequantize", [],
          [("quantized_data", q, "int8"), ("zero_point", zero, "int8"), ("scale", scale, "fp32")],
          args={"axis": 0}, outputs=[(q - zero[:, None]) * scale[:, None]])
    qu = rng.integers(0, 256, size=(2, 5))
    f.add("affine_dequantize_scalar_negative_axis", "constexpr_affine_dequantize", [],
          [("quantized_data", qu, "uint8"), ("zero_point", np.int32(128), "uint8"),
           ("scale", np.float32(0.02), "fp32")], args={"axis": -1}, outputs=[(qu - 128) * np.float32(0.02)])
    data = rng.integers(-8, 8, size=(4, 6))
    scale = rand(2, 3, low=0.05, high=0.5)
    offset = rng.integers(-2, 3, size=(2, 3))
    ref = (data - np.repeat(np.repeat(offset, 2, 0), 2, 1)) * np.repeat(np.repeat(scale, 2, 0), 2, 1)
    f.add("blockwise_shift_scale_int4", "constexpr_blockwise_shift_scale", [],
          [("data", data, "int4"), ("scale", scale, "fp32"), ("offset", offset, "int8")], outputs=[ref])
    data8 = rng.integers(0, 256, size=(3, 8))
    scale8 = rand(3, 1, low=0.01, high=0.1)
    f.add("blockwise_shift_scale_per_row_fp16", "constexpr_blockwise_shift_scale", [],
          [("data", data8, "uint8"), ("scale", scale8, "fp16")], outputs=[data8 * half(scale8)], tolerance=FP16)
    mask = rng.uniform(size=(3, 5)) > 0.5
    nonzero = rand(int(mask.sum()))
    dense = np.zeros((3, 5), np.float32)
    dense[mask] = nonzero
    f.add("sparse_to_dense", "constexpr_sparse_to_dense", [],
          [("nonzero_data", nonzero, "fp32"), ("mask", mask.astype(np.int32), "uint1")], outputs=[dense])
    bits = mask.reshape(-1)
    packed = np.zeros((bits.size + 7) // 8, np.int64)
    for i, b in enumerate(bits):
        packed[i // 8] |= int(b) << (i % 8)
    f.add("sparse_to_dense_packed", "constexpr_sparse_to_dense", [],
          [("nonzero_data", nonzero, "fp32"), ("mask", packed, "uint8")], args={"shape": [3, 5]}, outputs=[dense])
    indices = rng.integers(0, 4, size=int(mask.sum()))
    lut = rand(1, 1, 4, 1)
    f.add("lut_to_sparse", "constexpr_lut_to_sparse", [],
          [("indices_mask", mask.astype(np.int32), "uint1"), ("indices_nonzero_data", indices, "uint2"),
           ("lut", lut, "fp32")], outputs=[mask.astype(np.int32), lut[0, 0, indices, 0]])
    q = rng.integers(-8, 8, size=int(mask.sum()))
    scale = rand(3, 1, low=0.1, high=1)
    rows = np.nonzero(mask)[0]
    f.add("sparse_blockwise_shift_scale", "constexpr_sparse_blockwise_shift_scale", [],
          [("data_mask", mask.astype(np.int32), "uint1"), ("nonzero_data", q, "int4"), ("scale", scale, "fp32")],
          outputs=[mask.astype(np.int32), q * scale[rows, 0]])
    src = rand(2, 3)
    f.add("cast_fp16_to_fp32", "constexpr_cast", [], [("source_val", src, "fp16")],
          args={"output_dtype": "fp32"}, outputs=[half(src)])
    x = rand(2, 3, 4, low=-3, high=3)
    scale = rand(3, low=0.02, high=0.05)
    zero = np.array([0, 5, -5], np.int32)
    q = np.clip(np.rint(x / scale[None, :, None]) + zero[None, :, None], -128, 127)
    f.add("quantize_per_channel_int8", "quantize", [("input", x, "fp32")],
          [("scale", scale, "fp32"), ("zero_point", zero, "int8")], args={"axis": 1, "output_dtype": "int8"},
          outputs=[q.astype(np.int32)])
    qu = np.clip(np.rint(x / np.float32(0.01)) + 100, 0, 255)
    f.add("quantize_saturates_uint8", "quantize", [("input", x, "fp32")], [("scale", np.float32(0.01), "fp32"),
          ("zero_point", np.int32(100), "uint8")], args={"output_dtype": "uint8"}, outputs=[qu.astype(np.int32)])
    qi = rng.integers(-128, 128, size=(2, 4))
    scale = rand(4, low=0.01, high=0.1)
    f.add("dequantize_negative_axis", "dequantize", [("input", qi, "int32")],
          [("scale", scale, "fp32"), ("zero_point", np.array([1, 2, 3, 4]), "int8")], args={"axis": -1},
          outputs=[(qi - np.array([1, 2, 3, 4])) * scale])
    f.write()


# --- index writes and reads ------------------------------------------------------

COMBINE = {"update": lambda a, b: b, "add": np.add, "sub": np.subtract, "mul": np.multiply,
           "div": np.divide, "max": np.maximum, "min": np.minimum}


def index():
    f = family("index")
    data = rand(4, 5, 3)
    for mode in COMBINE:
        indices = np.array([3, -1, 0])
        updates = rand(4, 3, 3)
        ref = data.copy()
        for j, i in enumerate(indices):
            ref[:, i, :] = COMBINE[mode](ref[:, i, :], updates[:, j, :])
        f.add(f"scatter_{mode}", "scatter", [("data", data, "fp32"), ("indices", indices, "int32"),
              ("updates", updates, "fp32")], args={"axis": -2, "mode": mode}, outputs=[ref])
    # Repeated indices combine in order; with "update" the last one wins.
    for mode in ("add", "update"):
        indices = np.array([[1, 1], [2, 1]])
        updates = rand(2, 2, 5, 3)
        ref = data.copy()
        for a in range(2):
            for b in range(2):
                ref[indices[a, b]] = COMBINE[mode](ref[indices[a, b]], updates[a, b])
        f.add(f"scatter_repeated_{mode}", "scatter", [("data", data, "fp32"), ("indices", indices, "int32"),
              ("updates", updates, "fp32")], args={"axis": 0, "mode": mode}, outputs=[ref])
    idata = rng.integers(-5, 5, size=(3, 4))
    iidx = rng.integers(0, 3, size=(2, 4))
    iupd = rng.integers(-5, 5, size=(2, 4))
    ref = idata.copy()
    for a in range(2):
        for b in range(4):
            ref[iidx[a, b], b] = max(ref[iidx[a, b], b], iupd[a, b])
    f.add("scatter_along_axis_int_max", "scatter_along_axis", [("data", idata, "int32"),
          ("indices", iidx, "int32"), ("updates", iupd, "int32")], args={"axis": 0, "mode": "max"}, outputs=[ref])
    fidx = rng.integers(-5, 5, size=(4, 2, 3))
    fupd = rand(4, 2, 3)
    ref = data.copy()
    for a in range(4):
        for b in range(2):
            for c in range(3):
                ref[a, fidx[a, b, c] % 5, c] += fupd[a, b, c]
    f.add("scatter_along_axis_add_negative", "scatter_along_axis", [("data", data, "fp32"),
          ("indices", fidx, "int32"), ("updates", fupd, "fp32")], args={"axis": 1, "mode": "add"}, outputs=[ref])
    nd_idx = np.array([[0, 1], [3, -1], [0, 1]])
    nd_upd = rand(3, 3)
    ref = data.copy()
    for t in range(3):
        ref[nd_idx[t, 0], nd_idx[t, 1] % 5] *= nd_upd[t]
    f.add("scatter_nd_mul", "scatter_nd", [("data", data, "fp32"), ("indices", nd_idx, "int32"),
          ("updates", nd_upd, "fp32")], args={"mode": "mul"}, outputs=[ref])
    hdata = rand(2, 3)
    hupd = rand(1)
    ref = half(hdata).copy()
    ref[1, 2] = half(hupd)[0]
    f.add("scatter_nd_update_fp16", "scatter_nd", [("data", hdata, "fp16"), ("indices", np.array([[1, 2]]), "int32"),
          ("updates", hupd, "fp16")], args={"mode": "update"}, outputs=[ref], tolerance=FP16)
    x = rand(3, 4, 5)
    gi = np.array([[[0, 1], [2, -1]], [[1, 0], [-3, 2]]])
    ref = np.array([[x[0, 1], x[2, 3]], [x[1, 0], x[0, 2]]])
    f.add("gather_nd", "gather_nd", [("x", x, "fp32"), ("indices", gi, "int32")], outputs=[ref])
    gb = np.array([[1], [3], [0]])
    f.add("gather_nd_batch_dims", "gather_nd", [("x", x, "fp32"), ("indices", gb, "int32")], args={"batch_dims": 1},
          outputs=[np.stack([x[b, gb[b, 0]] for b in range(3)])])
    oh = np.array([[0, 3], [-1, 2]])
    ref = np.where(np.arange(4)[None, :, None] == oh[:, None, :], 2.0, -1.0)
    f.add("one_hot_axis_and_values", "one_hot", [("indices", oh, "int32")],
          args={"one_hot_vector_size": 4, "axis": 1, "on_value": 2.0, "off_value": -1.0}, outputs=[ref])
    f.add("one_hot_default", "one_hot", [("indices", np.array([2, 0, 1]), "int32")],
          args={"one_hot_vector_size": 3}, outputs=[np.eye(3, dtype=np.int32)[[2, 0, 1]]])
    nz = rand(3, 4) * (rng.uniform(size=(3, 4)) > 0.5)
    f.add("non_zero", "non_zero", [("x", nz, "fp32")], outputs=[np.argwhere(nz != 0)])
    f.add("non_zero_none", "non_zero", [("x", np.zeros((2, 3), np.float32), "fp32")],
          outputs=[np.zeros((0, 2), np.int32)])
    bp = rand(2, 4, 5)
    for lower, upper in [(1, 2), (-1, 0), (0, -1)]:
        i, j = np.meshgrid(np.arange(4), np.arange(5), indexing="ij")
        keep = ((lower < 0) | (i - j <= lower)) & ((upper < 0) | (j - i <= upper))
        f.add(f"band_part_{lower}_{upper}".replace("-", "m"), "band_part", [("x", bp, "fp32")],
              args={"lower": lower, "upper": upper}, outputs=[bp * keep])
    cs = rand(3, 4)
    t = torch.tensor(cs, dtype=torch.float64)
    f.add("cumsum", "cumsum", [("x", cs, "fp32")], args={"axis": -1}, outputs=[torch.cumsum(t, -1).numpy()])
    excl = np.concatenate([np.zeros((1, 4)), np.cumsum(cs, 0)[:-1]], 0)
    f.add("cumsum_exclusive", "cumsum", [("x", cs, "fp32")], args={"axis": 0, "exclusive": True}, outputs=[excl])
    rev = np.flip(np.cumsum(np.flip(cs, 1), 1), 1)
    f.add("cumsum_reverse", "cumsum", [("x", cs, "fp32")], args={"axis": 1, "reverse": True}, outputs=[rev])
    ci = rng.integers(-9, 9, size=(5,))
    f.add("cumsum_int", "cumsum", [("x", ci, "int32")], outputs=[np.cumsum(ci)])
    tk = rand(3, 6)
    v, i = torch.topk(torch.tensor(tk), 2, dim=-1)
    f.add("topk", "topk", [("x", tk, "fp32")], args={"k": 2}, outputs=[v.numpy(), i.numpy()])
    v, i = torch.topk(torch.tensor(tk), 3, dim=0, largest=False)
    f.add("topk_ascending_axis0", "topk", [("x", tk, "fp32")], args={"k": 3, "axis": 0, "ascending": True},
          outputs=[v.numpy(), i.numpy()])
    th = rand(2, 5)
    v, i = torch.topk(torch.tensor(half(th)), 4)
    f.add("topk_values_only_fp16", "topk", [("x", th, "fp16")], args={"k": 4, "return_indices": False},
          outputs=[v.numpy()], tolerance=FP16)
    f.add("argsort", "argsort", [("x", tk, "fp32")], outputs=[np.argsort(-tk, axis=-1, kind="stable")])
    f.add("argsort_ascending_axis0", "argsort", [("x", tk, "fp32")], args={"axis": -2, "ascending": True},
          outputs=[np.argsort(tk, axis=0, kind="stable")])
    rv = rand(2, 3, 4)
    f.add("reverse_axes", "reverse", [("x", rv, "fp32")], args={"axes": [0, -1]}, outputs=[np.flip(rv, (0, 2))])
    f.add("reverse_all", "reverse", [("x", rv, "fp32")], outputs=[np.flip(rv)])
    rs = rand(5, 3, 2)
    lengths = np.array([5, 0, 3])
    ref = rs.copy()
    for b, n in enumerate(lengths):
        ref[:n, b] = rs[:n, b][::-1]
    f.add("reverse_sequence", "reverse_sequence", [("x", rs, "fp32"), ("lengths", lengths, "int32")],
          args={"seq_axis": 0, "batch_axis": 1}, outputs=[ref])
    cache = rand(2, 6, 4)
    upd = rand(2, 2, 4)
    ref = cache.copy()
    ref[:, 3:5, :] = upd
    f.add("slice_update_begin_end", "slice_update", [("x", cache, "fp32"), ("update", upd, "fp32")],
          args={"begin": [0, 3, 0], "end": [2, 5, 4]}, outputs=[ref])
    upd = rand(2, 3)
    ref = cache.copy()
    ref[:, 5:0:-2, 1] = upd
    f.add("slice_update_stride_masks_squeeze", "slice_update", [("x", cache, "fp32"), ("update", upd, "fp32")],
          args={"begin": [0, 5, 1], "end": [0, 0, 2], "stride": [1, -2, 1], "begin_mask": [True, False, False],
                "end_mask": [True, False, False], "squeeze_mask": [False, False, True]}, outputs=[ref])
    f.write()


# --- pooling and resampling ------------------------------------------------------

def pooling():
    f = family("pooling")

    def torch_pool(name, kind, x, kernel, strides, pad, ceil=False, exclude=False, dtype="fp32", pad_type="custom"):
        xt = torch.tensor(half(x) if dtype == "fp16" else x, dtype=torch.float64)
        spatial = x.ndim - 2
        sym = tuple(pad[2 * i] for i in range(spatial))
        if kind == "max_pool":
            fn = F.max_pool1d if spatial == 1 else F.max_pool2d
            ref = fn(xt, kernel, strides, sym, ceil_mode=ceil)
        else:
            fn = F.avg_pool1d if spatial == 1 else F.avg_pool2d
            ref = fn(xt, kernel, strides, sym, ceil_mode=ceil, count_include_pad=not exclude)
        args = {"kernel_sizes": list(kernel), "strides": list(strides), "pad_type": pad_type, "pad": list(pad),
                "ceil_mode": ceil}
        if kind == "avg_pool":
            args["exclude_padding_from_average"] = exclude
        f.add(name, kind, [("x", x, dtype)], args=args, outputs=[ref.numpy()],
              tolerance=FP16 if dtype == "fp16" else 1e-4)

    torch_pool("max_pool_1d", "max_pool", rand(2, 3, 11), [3], [2], [1, 1])
    torch_pool("max_pool_2d_ceil", "max_pool", rand(1, 2, 7, 8), [3, 2], [2, 3], [1, 1, 0, 0], ceil=True)
    torch_pool("avg_pool_2d_with_padding", "avg_pool", rand(1, 2, 6, 5), [3, 3], [2, 2], [1, 1, 1, 1])
    torch_pool("avg_pool_2d_exclude_padding_ceil", "avg_pool", rand(1, 2, 6, 7), [3, 2], [2, 2], [1, 1, 1, 1],
               ceil=True, exclude=True)
    torch_pool("avg_pool_1d_fp16", "avg_pool", rand(1, 2, 9), [4], [3], [0, 0], dtype="fp16", pad_type="valid")
    # same: the padding split as evenly as it goes, the odd one after (same_lower: before).
    x = rand(1, 2, 7, 5)
    padded = F.pad(torch.tensor(x, dtype=torch.float64), (0, 1, 1, 1), value=-math.inf)
    f.add("max_pool_same", "max_pool", [("x", x, "fp32")],
          args={"kernel_sizes": [3, 2], "strides": [2, 2], "pad_type": "same"},
          outputs=[F.max_pool2d(padded, (3, 2), (2, 2)).numpy()])
    padded = F.pad(torch.tensor(x, dtype=torch.float64), (1, 0, 1, 1))
    f.add("avg_pool_same_lower", "avg_pool", [("x", x, "fp32")],
          args={"kernel_sizes": [3, 2], "strides": [2, 2], "pad_type": "same_lower"},
          outputs=[F.avg_pool2d(padded, (3, 2), (2, 2)).numpy()])
    x = rand(1, 3, 8)
    l2 = np.sqrt(np.stack([np.sum(x[..., 2 * i: 2 * i + 3] ** 2, -1) for i in range(3)], -1))
    f.add("l2_pool_1d", "l2_pool", [("x", x, "fp32")],
          args={"kernel_sizes": [3], "strides": [2], "pad_type": "valid"}, outputs=[l2])
    x = rand(1, 1, 5, 5)
    padded = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    l2 = np.sqrt(np.array([[np.sum(padded[0, 0, 2 * i: 2 * i + 2, 2 * j: 2 * j + 2] ** 2) for j in range(3)]
                           for i in range(3)]))[None, None]
    f.add("l2_pool_2d_padding", "l2_pool", [("x", x, "fp32")],
          args={"kernel_sizes": [2, 2], "strides": [2, 2], "pad_type": "custom", "pad": [1, 1, 1, 1]}, outputs=[l2])

    x = rand(1, 2, 3, 4)
    xt = torch.tensor(x, dtype=torch.float64)
    f.add("upsample_nearest", "upsample_nearest_neighbor", [("x", x, "fp32")],
          args={"scale_factor_height": 2, "scale_factor_width": 3},
          outputs=[F.interpolate(xt, scale_factor=(2, 3), mode="nearest").numpy()])
    f.add("upsample_nearest_fractional", "upsample_nearest_neighbor", [("x", x, "fp32")],
          args={"scale_factor_height": 1.5, "scale_factor_width": 2.5},
          outputs=[F.interpolate(xt, scale_factor=(1.5, 2.5), mode="nearest").numpy()])
    f.add("upsample_bilinear_half_pixel", "upsample_bilinear", [("x", x, "fp32")],
          args={"scale_factor_height": 2, "scale_factor_width": 2},
          outputs=[F.interpolate(xt, scale_factor=(2, 2), mode="bilinear", align_corners=False).numpy()])
    f.add("upsample_bilinear_align_corners", "upsample_bilinear", [("x", x, "fp32")],
          args={"scale_factor_height": 2, "scale_factor_width": 1.5, "align_corners": True},
          outputs=[F.interpolate(xt, scale_factor=(2, 1.5), mode="bilinear", align_corners=True).numpy()])

    def linear_plain(a, out_h, out_w, scale_h, scale_w):
        """Bilinear with source coordinate i * scale (no half-pixel offset, no aligned corners)."""
        def taps(n_in, n_out, s):
            src = np.minimum(np.arange(n_out) * s, n_in - 1)
            lo = np.floor(src).astype(int)
            return lo, np.minimum(lo + 1, n_in - 1), src - lo
        r0, r1, rw = taps(a.shape[-2], out_h, scale_h)
        c0, c1, cw = taps(a.shape[-1], out_w, scale_w)
        top = a[..., r0, :][..., c0] * (1 - cw) + a[..., r0, :][..., c1] * cw
        bottom = a[..., r1, :][..., c0] * (1 - cw) + a[..., r1, :][..., c1] * cw
        return top * (1 - rw[:, None]) + bottom * rw[:, None]

    f.add("upsample_bilinear_plain", "upsample_bilinear", [("x", x, "fp32")],
          args={"scale_factor_height": 2, "scale_factor_width": 2, "half_pixel_centers": False},
          outputs=[linear_plain(x, 6, 8, 0.5, 0.5)])
    f.add("resize_nearest", "resize_nearest_neighbor", [("x", x, "fp32")],
          args={"target_size_height": 5, "target_size_width": 3},
          outputs=[F.interpolate(xt, size=(5, 3), mode="nearest").numpy()])
    f.add("resize_bilinear_default", "resize_bilinear", [("x", x, "fp32")],
          args={"target_size_height": 5, "target_size_width": 7},
          outputs=[linear_plain(x, 5, 7, 3 / 5, 4 / 7)])
    f.add("resize_bilinear_align_corners", "resize_bilinear", [("x", x, "fp32")],
          args={"target_size_height": 5, "target_size_width": 7, "sampling_mode": "ALIGN_CORNERS"},
          outputs=[F.interpolate(xt, size=(5, 7), mode="bilinear", align_corners=True).numpy()])
    f.add("resize_bilinear_unaligned", "resize_bilinear", [("x", x, "fp32")],
          args={"target_size_height": 5, "target_size_width": 7, "sampling_mode": "UNALIGN_CORNERS"},
          outputs=[F.interpolate(xt, size=(5, 7), mode="bilinear", align_corners=False).numpy()])
    x = rand(2, 8, 2, 3)
    xt = torch.tensor(x)
    f.add("pixel_shuffle", "pixel_shuffle", [("x", x, "fp32")], args={"upscale_factor": 2},
          outputs=[F.pixel_shuffle(xt, 2).numpy()])
    y = rand(1, 2, 4, 6)
    f.add("pixel_unshuffle", "pixel_unshuffle", [("x", y, "fp32")], args={"downscale_factor": 2},
          outputs=[F.pixel_unshuffle(torch.tensor(y), 2).numpy()])
    n, c, h, w = y.shape
    s2d = y.reshape(n, c, h // 2, 2, w // 2, 2).transpose(0, 3, 5, 1, 2, 4).reshape(n, c * 4, h // 2, w // 2)
    f.add("space_to_depth", "space_to_depth", [("x", y, "fp32")], args={"block_size": 2}, outputs=[s2d])
    n, c, h, w = x.shape
    d2s = x.reshape(n, 2, 2, c // 4, h, w).transpose(0, 3, 4, 1, 5, 2).reshape(n, c // 4, h * 2, w * 2)
    f.add("depth_to_space", "depth_to_space", [("x", x, "fp32")], args={"block_size": 2}, outputs=[d2s])
    z = rand(2, 3, 3, 4)
    padded = np.pad(z, ((0, 0), (0, 0), (1, 0), (0, 2)))
    bh, bw = 2, 3
    N, C, H, W = padded.shape
    s2b = padded.reshape(N, C, H // bh, bh, W // bw, bw).transpose(3, 5, 0, 1, 2, 4).reshape(N * bh * bw, C, H // bh,
                                                                                            W // bw)
    f.add("space_to_batch", "space_to_batch", [("x", z, "fp32")],
          args={"block_shape": [2, 3], "paddings": [1, 0, 0, 2]}, outputs=[s2b])
    f.add("batch_to_space", "batch_to_space", [("x", s2b, "fp32")],
          args={"block_shape": [2, 3], "crops": [1, 0, 0, 2]}, outputs=[z])
    sw = rand(2, 9, 3)
    win = np.stack([sw[:, 2 * i: 2 * i + 4] for i in range(3)], 1)
    f.add("sliding_windows", "sliding_windows", [("x", sw, "fp32")], args={"axis": -2, "size": 4, "stride": 2},
          outputs=[win])
    cr = rand(1, 2, 6, 5)
    f.add("crop", "crop", [("x", cr, "fp32")], args={"crop_height": [1, 2], "crop_width": [0, 3]},
          outputs=[cr[:, :, 1:4, 0:2]])
    fl = rand(2, 3, 4)
    f.add("flatten2d", "flatten2d", [("x", fl, "fp32")], args={"axis": -1}, outputs=[fl.reshape(6, 4)])
    f.add("flatten2d_axis0", "flatten2d", [("x", fl, "fp32")], args={"axis": 0}, outputs=[fl.reshape(1, 24)])
    ref_a, ref_b = rand(4, 1, 3), rand(7, 2)
    rl = rand(8)
    f.add("reshape_like", "reshape_like", [("x", rl, "fp32"), (None, ref_a, "fp32", "ra"), (None, ref_b, "fp32", "rb")],
          lists={"ref_tensors": ["ra", "rb"]},
          args={"begins": [0, -1], "ends": [1, 0], "end_masks": [False, True]}, outputs=[rl.reshape(4, 2)])
    f.add("fill_like", "fill_like", [("ref_tensor", rand(2, 0, 3), "fp32")], args={"value": 2.5},
          outputs=[np.full((2, 0, 3), 2.5)])
    f.write()


# --- recurrent layers ------------------------------------------------------------

def recurrent():
    f = family("recurrent")
    T, B, I, H = 5, 2, 3, 4

    def to_public(w):
        """torch GRU gates (r, z, n) to the public order (r, o, z)."""
        r, z, n = np.split(w, 3, axis=0)
        return np.concatenate([r, n, z], axis=0)

    for direction in ("forward", "reverse", "bidirectional"):
        bidir = direction == "bidirectional"
        gru = torch.nn.GRU(I, H, bidirectional=bidir).double()
        x = rand(T, B, I)
        h0 = rand(2 if bidir else 1, B, H)
        xt = torch.tensor(x, dtype=torch.float64)
        if direction == "reverse":
            xt = torch.flip(xt, [0])
        out, hn = gru(xt, torch.tensor(h0, dtype=torch.float64))
        out = out.detach().numpy()
        hn = hn.detach().numpy()
        if direction == "reverse":
            out = out[::-1]
        constants = []
        for suffix, tsuffix in [("", "_l0")] + ([("_back", "_l0_reverse")] if bidir else []):
            get = lambda n: getattr(gru, n + tsuffix).detach().numpy().astype(np.float32)
            constants += [("weight_ih" + suffix, to_public(get("weight_ih")), "fp32"),
                          ("weight_hh" + suffix, to_public(get("weight_hh")), "fp32"),
                          ("input_bias" + suffix, to_public(get("bias_ih")), "fp32"),
                          ("bias" + suffix, to_public(get("bias_hh")), "fp32")]
        f.add(f"gru_reset_after_{direction}", "gru",
              [("x", x, "fp32"), ("initial_h", np.concatenate(list(h0), -1), "fp32")], constants,
              args={"direction": direction, "output_sequence": True, "reset_after": True},
              outputs=[out, np.concatenate(list(hn), -1)])

    # Reset before the product: o = tanh(Wio x + bo + Who (r h)), written out.
    x = rand(T, B, I)
    wih, whh, bias = rand(3 * H, I), rand(3 * H, H), rand(3 * H)
    sig = lambda v: 1 / (1 + np.exp(-v))
    h = np.zeros((B, H))
    for t in range(T):
        gi = x[t] @ wih.T
        r = sig(gi[:, :H] + h @ whh[:H].T + bias[:H])
        z = sig(gi[:, 2 * H:] + h @ whh[2 * H:].T + bias[2 * H:])
        o = np.tanh(gi[:, H:2 * H] + bias[H:2 * H] + (r * h) @ whh[H:2 * H].T)
        h = (1 - z) * o + z * h
    f.add("gru_reset_before_last_output", "gru", [("x", x, "fp32")],
          [("weight_ih", wih, "fp32"), ("weight_hh", whh, "fp32"), ("bias", bias, "fp32")],
          outputs=[h[None], h])

    for direction, nonlinearity in [("forward", "tanh"), ("bidirectional", "relu")]:
        bidir = direction == "bidirectional"
        rnn = torch.nn.RNN(I, H, nonlinearity=nonlinearity, bidirectional=bidir).double()
        x = rand(T, B, I)
        out, hn = rnn(torch.tensor(x, dtype=torch.float64))
        constants = []
        for suffix, tsuffix in [("", "_l0")] + ([("_back", "_l0_reverse")] if bidir else []):
            get = lambda n: getattr(rnn, n + tsuffix).detach().numpy().astype(np.float32)
            constants += [("weight_ih" + suffix, get("weight_ih"), "fp32"),
                          ("weight_hh" + suffix, get("weight_hh"), "fp32"),
                          ("bias" + suffix, get("bias_ih") + get("bias_hh"), "fp32")]
        f.add(f"rnn_{direction}_{nonlinearity}", "rnn", [("x", x, "fp32")], constants,
              args={"direction": direction, "output_sequence": True, "activation": nonlinearity},
              outputs=[out.detach().numpy(), np.concatenate(list(hn.detach().numpy()), -1)])
    x = rand(T, 1, I)
    rnn = torch.nn.RNN(I, H).double()
    out, hn = rnn(torch.tensor(half(x), dtype=torch.float64))
    f.add("rnn_fp16_last_output", "rnn", [("x", x, "fp16")],
          [("weight_ih", rnn.weight_ih_l0.detach().numpy().astype(np.float32), "fp32"),
           ("weight_hh", rnn.weight_hh_l0.detach().numpy().astype(np.float32), "fp32"),
           ("bias", (rnn.bias_ih_l0 + rnn.bias_hh_l0).detach().numpy().astype(np.float32), "fp32")],
          outputs=[hn.detach().numpy(), hn.detach().numpy()[0]], tolerance=FP16)
    f.write()


# --- activations and math --------------------------------------------------------

def activations():
    f = family("activations")
    x = rand(2, 3, 4, low=-3, high=3)
    xt = torch.tensor(x, dtype=torch.float64)
    unit = rand(2, 3, 4, low=-0.95, high=0.95)
    for op, fn, inp in [("acos", np.arccos, unit), ("asin", np.arcsin, unit), ("atanh", np.arctanh, unit),
                        ("cosh", np.cosh, x), ("sinh", np.sinh, x)]:
        f.add(op, op, [("x", inp, "fp32")], outputs=[fn(inp.astype(np.float64))])
    f.add("sinh_fp16", "sinh", [("x", x, "fp16")], outputs=[np.sinh(half(x))], tolerance=FP16)
    alpha = rand(3, low=0, high=0.5)
    f.add("prelu", "prelu", [("x", x, "fp32")], [("alpha", alpha, "fp32")],
          outputs=[F.prelu(xt, torch.tensor(alpha, dtype=torch.float64)).numpy()])
    f.add("clamped_relu", "clamped_relu", [("x", x, "fp32")], args={"alpha": 0.1, "beta": 2.0},
          outputs=[np.minimum(np.where(x >= 0, x, 0.1 * x), 2.0)])
    f.add("scaled_tanh", "scaled_tanh", [("x", x, "fp32")], args={"alpha": 1.7, "beta": 0.6},
          outputs=[1.7 * np.tanh(0.6 * x)])
    f.add("sigmoid_hard_defaults", "sigmoid_hard", [("x", x, "fp32")], outputs=[np.clip(0.2 * x + 0.5, 0, 1)])
    f.add("sigmoid_hard", "sigmoid_hard", [("x", x, "fp16")], args={"alpha": 0.3, "beta": 0.4},
          outputs=[np.clip(0.3 * half(x) + 0.4, 0, 1)], tolerance=FP16)
    a, b = rand(3, low=0.5, high=2), rand(3, low=0.5, high=2)
    f.add("softplus_parametric", "softplus_parametric", [("x", x, "fp32")], [("alpha", a, "fp32"), ("beta", b, "fp32")],
          outputs=[a[None, :, None] * np.log1p(np.exp(b[None, :, None] * x))])
    f.add("threshold", "threshold", [("x", x, "fp32")], args={"alpha": 0.5}, outputs=[np.maximum(x, 0.5)])
    f.add("thresholded_relu", "thresholded_relu", [("x", x, "fp32")], args={"alpha": 0.5},
          outputs=[np.where(x >= 0.5, x, 0)])
    y = rand(2, 3, 4, 5)
    f.add("l2_norm_default_axes", "l2_norm", [("x", y, "fp32")],
          outputs=[y / np.sqrt(np.sum(y.astype(np.float64) ** 2, axis=(1, 2, 3), keepdims=True) + 1e-6)])
    f.add("l2_norm_axes", "l2_norm", [("x", y, "fp32")], args={"axes": [-1], "epsilon": 1e-3},
          outputs=[y / np.sqrt(np.sum(y.astype(np.float64) ** 2, axis=-1, keepdims=True) + 1e-3)])
    for size in (3, 4):
        f.add(f"local_response_norm_{size}", "local_response_norm", [("x", y, "fp32")],
              args={"size": size, "alpha": 0.5, "beta": 0.75, "k": 2.0},
              outputs=[F.local_response_norm(torch.tensor(y, dtype=torch.float64), size, 0.5, 0.75, 2.0).numpy()])
    p = rand(2, 3, 4, low=0.1, high=2)
    f.add("reduce_log_sum", "reduce_log_sum", [("x", p, "fp32")], args={"axes": [0, -1], "keep_dims": True},
          outputs=[np.log(np.sum(p, axis=(0, 2), keepdims=True))])
    f.add("reduce_log_sum_all", "reduce_log_sum", [("x", p, "fp32")], outputs=[np.log(np.sum(p))])
    f.write()


if __name__ == "__main__":
    attention()
    compression()
    index()
    pooling()
    recurrent()
    activations()
