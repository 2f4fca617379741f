"""Converts an ONNX graph into a program of the published format.

Every shape is fixed at conversion (inputs get their sizes from the graph or
from the caller), so whatever depends only on shapes and constants (Shape,
Gather of a shape, conditions of If, Reshape targets) is computed here with
numpy and never reaches the program: an If whose condition is known becomes
the branch it takes. What depends on the inputs becomes operations with
the public names and arguments."""

import math

import numpy as np
import onnx
from onnx import numpy_helper

from milbundle import Program, Var

_ONNX_TYPES = {1: np.float32, 6: np.int32, 7: np.int64, 9: np.bool_, 10: np.float16, 11: np.float64}


class ConversionError(Exception):
    pass


def _attributes(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _normalize_axis(axis, rank):
    return axis + rank if axis < 0 else axis


class Converter:
    def __init__(self, model, shapes=None, constants=None, half_weights=False):
        self.model = model
        self.shapes = shapes or {}
        self.constants = constants or {}
        self.program = Program(half_weights=half_weights)
        self.values = {}  # ONNX name -> np.ndarray (known) or Var

    # --- values -----------------------------------------------------------------

    def value(self, name):
        if name == "":
            return None
        if name not in self.values:
            raise ConversionError("value %r is used before it is made" % name)
        return self.values[name]

    def known(self, name):
        v = self.value(name)
        if isinstance(v, Var):
            raise ConversionError("%r must be known at conversion (it depends on an input)" % name)
        return v

    @staticmethod
    def example(v):
        """A stand-in with the value's type and shape, for working out shapes."""
        return np.zeros(v.shape, v.dtype) if isinstance(v, Var) else v

    def var(self, v, stem="c"):
        """A program value for v: a constant is written as one."""
        if isinstance(v, Var):
            return v
        return self.program.const(np.asarray(v), stem)

    def emit(self, op_type, args, result, stem):
        """One operation whose single result has the type and shape of `result` (an example)."""
        return self.program.op(op_type, args, [(np.asarray(result).dtype, np.asarray(result).shape)], stem)[0]

    # --- the graph --------------------------------------------------------------

    def convert(self):
        graph = self.model.graph
        for init in graph.initializer:
            self.values[init.name] = numpy_helper.to_array(init)
        for inp in graph.input:
            if inp.name in self.values:
                continue
            if inp.name in self.constants:
                self.values[inp.name] = np.asarray(self.constants[inp.name],
                                                   _ONNX_TYPES[inp.type.tensor_type.elem_type])
                continue
            tensor = inp.type.tensor_type
            if inp.name in self.shapes:
                shape = self.shapes[inp.name]
            else:
                shape = [d.dim_value if d.HasField("dim_value") else None for d in tensor.shape.dim]
                if any(d is None for d in shape):
                    raise ConversionError("input %r has open sizes: give them with --shape %s=..." % (inp.name, inp.name))
            dtype = _ONNX_TYPES[tensor.elem_type]
            self.values[inp.name] = self.program.input(inp.name, np.float32 if dtype == np.float64 else dtype, shape)
        self.run_graph(graph)
        outputs = []
        for out in graph.output:
            v = self.var(self.value(out.name), out.name)
            if v in outputs or any(v is var for var, _ in self.program.inputs):
                v = self.emit("identity", {"x": v}, self.example(v), out.name)
            outputs.append(self.program.rename(v, out.name))
        return outputs

    def run_graph(self, graph):
        for node in graph.node:
            handler = getattr(self, "op_" + node.op_type, None)
            if handler is None:
                raise ConversionError("operator %s (node %r) is not supported" % (node.op_type, node.name))
            try:
                results = handler(node, _attributes(node))
            except ConversionError:
                raise
            except Exception as e:  # numpy's complaints, with the node named
                raise ConversionError("%s (node %r): %s" % (node.op_type, node.name, e)) from e
            if not isinstance(results, (list, tuple)):
                results = [results]
            for name, value in zip(node.output, results):
                if name:
                    self.values[name] = value

    # --- helpers shared by the operators ---------------------------------------------

    def inputs(self, node):
        return [self.value(n) for n in node.input]

    def all_known(self, values):
        return all(not isinstance(v, Var) for v in values if v is not None)

    def elementwise(self, node, mil, fn):
        args = self.inputs(node)
        if self.all_known(args):
            return np.asarray(fn(*args))
        result = fn(*[self.example(a) for a in args])
        if len(args) == 1:
            return self.emit(mil, {"x": self.var(args[0])}, result, mil)
        return self.emit(mil, {"x": self.var(args[0]), "y": self.var(args[1])}, result, mil)

    def unary(self, node, mil, fn):
        (x,) = self.inputs(node)
        if not isinstance(x, Var):
            return np.asarray(fn(x)).astype(x.dtype)
        return self.emit(mil, {"x": x}, self.example(x), mil)

    def axes_of(self, node, attrs, index=1):
        if len(node.input) > index and node.input[index]:
            return [int(a) for a in np.asarray(self.known(node.input[index])).reshape(-1)]
        return list(attrs.get("axes", [])) or None

    # --- operators --------------------------------------------------------------

    def op_Constant(self, node, attrs):
        if "value" in attrs:
            return numpy_helper.to_array(attrs["value"])
        for key in ("value_float", "value_int"):
            if key in attrs:
                return np.asarray(attrs[key], np.float32 if key == "value_float" else np.int64)
        for key in ("value_floats", "value_ints"):
            if key in attrs:
                return np.asarray(attrs[key], np.float32 if key == "value_floats" else np.int64)
        raise ConversionError("Constant without a value")

    def op_Identity(self, node, attrs):
        return self.value(node.input[0])

    def op_Add(self, node, attrs):
        return self.elementwise(node, "add", np.add)

    def op_Sub(self, node, attrs):
        return self.elementwise(node, "sub", np.subtract)

    def op_Mul(self, node, attrs):
        return self.elementwise(node, "mul", np.multiply)

    def op_Div(self, node, attrs):
        a, b = self.inputs(node)
        if np.issubdtype(self.example(a).dtype, np.integer):
            return self.elementwise(node, "floor_div", lambda x, y: np.trunc(x / np.where(y == 0, 1, y)).astype(x.dtype))
        return self.elementwise(node, "real_div", np.divide)

    def op_Pow(self, node, attrs):
        x, y = self.inputs(node)
        if isinstance(x, Var) and not isinstance(y, Var) and np.asarray(y).size == 1 and float(y) == 2.0:
            return self.emit("square", {"x": x}, self.example(x), "square")
        return self.elementwise(node, "pow", lambda a, b: np.power(a, b).astype(np.asarray(a).dtype))

    def op_Max(self, node, attrs):
        return self.elementwise(node, "maximum", np.maximum)

    def op_Min(self, node, attrs):
        return self.elementwise(node, "minimum", np.minimum)

    def op_Equal(self, node, attrs):
        return self.elementwise(node, "equal", np.equal)

    def op_Less(self, node, attrs):
        return self.elementwise(node, "less", np.less)

    def op_Greater(self, node, attrs):
        return self.elementwise(node, "greater", np.greater)

    def op_And(self, node, attrs):
        return self.elementwise(node, "logical_and", np.logical_and)

    def op_Or(self, node, attrs):
        return self.elementwise(node, "logical_or", np.logical_or)

    def op_Not(self, node, attrs):
        return self.unary(node, "logical_not", np.logical_not)

    def op_Sqrt(self, node, attrs):
        return self.unary(node, "sqrt", np.sqrt)

    def op_Relu(self, node, attrs):
        return self.unary(node, "relu", lambda x: np.maximum(x, 0))

    def op_Sigmoid(self, node, attrs):
        return self.unary(node, "sigmoid", lambda x: 1 / (1 + np.exp(-x)))

    def op_Tanh(self, node, attrs):
        return self.unary(node, "tanh", np.tanh)

    def op_Exp(self, node, attrs):
        return self.unary(node, "exp", np.exp)

    def op_Log(self, node, attrs):
        return self.unary(node, "log", np.log)

    def op_Abs(self, node, attrs):
        return self.unary(node, "abs", np.abs)

    def op_Erf(self, node, attrs):
        return self.unary(node, "erf", np.vectorize(math.erf))

    def op_Neg(self, node, attrs):
        (x,) = self.inputs(node)
        if not isinstance(x, Var):
            return -x
        return self.emit("mul", {"x": x, "y": np.asarray(-1, x.dtype)}, self.example(x), "neg")

    def op_Softmax(self, node, attrs):
        (x,) = self.inputs(node)
        return self.emit("softmax", {"x": self.var(x), "axis": np.int32(attrs.get("axis", -1))}, self.example(x),
                         "softmax")

    def op_Cast(self, node, attrs):
        (x,) = self.inputs(node)
        target = _ONNX_TYPES[attrs["to"]]
        if not isinstance(x, Var):
            return np.asarray(x).astype(target)
        example = self.example(x).astype(target)
        if example.dtype == x.dtype or (np.issubdtype(target, np.integer) and x.mil == "int32"):
            return x
        dtype = {np.dtype(np.float32): "fp32", np.dtype(np.float16): "fp16", np.dtype(np.bool_): "bool"}.get(
            np.dtype(target), "int32")
        return self.emit("cast", {"x": x, "dtype": dtype}, example.astype(np.float32 if dtype == "fp32" else example.dtype),
                         "cast")

    def op_Shape(self, node, attrs):
        return np.asarray(self.example(self.value(node.input[0])).shape, np.int64)

    def op_Size(self, node, attrs):
        return np.asarray(self.example(self.value(node.input[0])).size, np.int64)

    def op_ConstantOfShape(self, node, attrs):
        shape = [int(d) for d in self.known(node.input[0]).reshape(-1)]
        fill = numpy_helper.to_array(attrs["value"]) if "value" in attrs else np.zeros(1, np.float32)
        return np.full(shape, fill.reshape(-1)[0], fill.dtype)

    def op_Range(self, node, attrs):
        start, limit, delta = [self.known(n) for n in node.input]
        return np.arange(start, limit, delta).astype(np.asarray(start).dtype)

    def op_Reshape(self, node, attrs):
        x = self.value(node.input[0])
        target = [int(d) for d in self.known(node.input[1]).reshape(-1)]
        example = self.example(x)
        shape = [example.shape[i] if d == 0 and not attrs.get("allowzero", 0) else d for i, d in enumerate(target)]
        result = example.reshape(shape)
        if not isinstance(x, Var):
            return result
        return self.emit("reshape", {"x": x, "shape": np.asarray(result.shape, np.int32)}, result, "reshape")

    def op_Flatten(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        axis = _normalize_axis(attrs.get("axis", 1), example.ndim)
        result = example.reshape(int(np.prod(example.shape[:axis])), -1)
        if not isinstance(x, Var):
            return result
        return self.emit("reshape", {"x": x, "shape": np.asarray(result.shape, np.int32)}, result, "flatten")

    def op_Transpose(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        perm = list(attrs.get("perm", reversed(range(example.ndim))))
        if not isinstance(x, Var):
            return np.transpose(x, perm)
        return self.emit("transpose", {"x": x, "perm": np.asarray(perm, np.int32)}, np.transpose(example, perm),
                         "transpose")

    def op_Unsqueeze(self, node, attrs):
        x = self.value(node.input[0])
        axes = self.axes_of(node, attrs)
        example = self.example(x)
        rank = example.ndim + len(axes)
        axes = sorted(_normalize_axis(a, rank) for a in axes)
        result = example
        for a in axes:
            result = np.expand_dims(result, a)
        if not isinstance(x, Var):
            return result
        return self.emit("expand_dims", {"x": x, "axes": np.asarray(axes, np.int32)}, result, "expand_dims")

    def op_Squeeze(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        axes = self.axes_of(node, attrs)
        if axes is None:
            axes = [i for i, d in enumerate(example.shape) if d == 1]
        axes = [_normalize_axis(a, example.ndim) for a in axes]
        result = np.squeeze(example, axis=tuple(axes))
        if not isinstance(x, Var):
            return result
        return self.emit("squeeze", {"x": x, "axes": np.asarray(axes, np.int32)}, result, "squeeze")

    def op_Concat(self, node, attrs):
        values = [v for v in self.inputs(node)]
        axis = attrs["axis"]
        result = np.concatenate([self.example(v) for v in values], axis=axis)
        if self.all_known(values):
            return result
        return self.emit("concat", {"values": [self.var(v) for v in values], "axis": np.int32(axis),
                                    "interleave": np.bool_(False)}, result, "concat")

    def op_Split(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        axis = _normalize_axis(attrs.get("axis", 0), example.ndim)
        if len(node.input) > 1 and node.input[1]:
            sizes = [int(s) for s in self.known(node.input[1]).reshape(-1)]
        elif "split" in attrs:
            sizes = list(attrs["split"])
        else:
            sizes = [example.shape[axis] // len(node.output)] * len(node.output)
        parts = np.split(example, np.cumsum(sizes)[:-1], axis=axis)
        if not isinstance(x, Var):
            return parts
        return self.program.op("split", {"x": x, "axis": np.int32(axis), "split_sizes": np.asarray(sizes, np.int32)},
                               [(p.dtype, p.shape) for p in parts], "split")

    def op_Slice(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        starts = [int(v) for v in self.known(node.input[1]).reshape(-1)]
        ends = [int(v) for v in self.known(node.input[2]).reshape(-1)]
        axes = ([int(v) for v in self.known(node.input[3]).reshape(-1)]
                if len(node.input) > 3 and node.input[3] else list(range(len(starts))))
        steps = ([int(v) for v in self.known(node.input[4]).reshape(-1)]
                 if len(node.input) > 4 and node.input[4] else [1] * len(starts))
        index = [slice(None)] * example.ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            index[_normalize_axis(a, example.ndim)] = slice(s, e, st)
        result = example[tuple(index)]
        if not isinstance(x, Var):
            return result
        # Explicit bounds for every dimension; a backward slice down to index 0
        # has no end index and takes the end mask.
        begin, end, stride, end_mask = [], [], [], []
        for d, sl in enumerate(index):
            b, e, st = sl.indices(example.shape[d])
            begin.append(b)
            end.append(max(e, 0))
            stride.append(st)
            end_mask.append(st < 0 and e < 0)
        return self.emit("slice_by_index", {"x": x, "begin": np.asarray(begin, np.int32),
                                            "end": np.asarray(end, np.int32), "stride": np.asarray(stride, np.int32),
                                            "end_mask": np.asarray(end_mask, np.bool_)}, result, "slice")

    def op_Gather(self, node, attrs):
        x, indices = self.inputs(node)
        axis = attrs.get("axis", 0)
        if self.all_known([x, indices]):
            return np.take(x, indices, axis=axis)
        example = np.take(self.example(x), np.zeros_like(self.example(indices)) if isinstance(indices, Var) else indices,
                          axis=axis)
        return self.emit("gather", {"x": self.var(x), "indices": self.var(np.asarray(indices, np.int32)
                                                                          if not isinstance(indices, Var) else indices),
                                    "axis": np.int32(axis)}, example, "gather")

    def op_Where(self, node, attrs):
        cond, a, b = self.inputs(node)
        if self.all_known([cond, a, b]):
            return np.where(cond, a, b)
        result = np.where(self.example(cond), self.example(a), self.example(b))
        return self.emit("select", {"cond": self.var(cond), "a": self.var(a), "b": self.var(b)}, result, "select")

    def op_Pad(self, node, attrs):
        x = self.value(node.input[0])
        example = self.example(x)
        pads = [int(p) for p in self.known(node.input[1]).reshape(-1)]
        value = float(self.known(node.input[2])) if len(node.input) > 2 and node.input[2] else 0.0
        mode = attrs.get("mode", b"constant")
        mode = mode.decode() if isinstance(mode, bytes) else mode
        rank = example.ndim
        pairs = [(pads[i], pads[i + rank]) for i in range(rank)]
        np_mode = {"constant": "constant", "reflect": "reflect", "edge": "edge"}[mode]
        result = np.pad(example, pairs, mode=np_mode) if np_mode != "constant" else np.pad(example, pairs,
                                                                                           constant_values=value)
        if not isinstance(x, Var):
            return result
        # Pairs of the last dimensions that are padded (leading unpadded ones left out).
        first = next((i for i, p in enumerate(pairs) if p != (0, 0)), rank)
        flat = [v for p in pairs[first:] for v in p]
        return self.emit("pad", {"x": x, "pad": np.asarray(flat, np.int32),
                                 "mode": {"constant": "constant", "reflect": "reflect", "edge": "replicate"}[mode],
                                 "constant_val": np.float32(value)}, result, "pad")

    def op_MatMul(self, node, attrs):
        a, b = self.inputs(node)
        result = np.matmul(self.example(a), self.example(b))
        if self.all_known([a, b]):
            return result
        return self.emit("matmul", {"x": self.var(a, "x"), "y": self.var(b, "weight"),
                                    "transpose_x": np.bool_(False), "transpose_y": np.bool_(False)}, result, "matmul")

    def op_Gemm(self, node, attrs):
        values = self.inputs(node)
        a, b = values[0], values[1]
        c = values[2] if len(values) > 2 else None
        alpha, beta = attrs.get("alpha", 1.0), attrs.get("beta", 1.0)
        if attrs.get("transA", 0) or alpha != 1.0 or beta != 1.0 or isinstance(b, Var):
            raise ConversionError("Gemm is supported with a constant B, alpha and beta 1 and no transposed A")
        weight = b if attrs.get("transB", 0) else np.transpose(b)
        result = np.matmul(self.example(a), np.transpose(weight))
        if c is not None:
            result = result + self.example(c)
        return self.emit("linear", {"x": self.var(a), "weight": self.var(weight, "weight"),
                                    "bias": None if c is None else self.var(np.broadcast_to(c, (weight.shape[0],)),
                                                                            "bias")}, result, "linear")

    def op_Conv(self, node, attrs):
        values = self.inputs(node)
        x, w = values[0], values[1]
        bias = values[2] if len(values) > 2 else None
        example = self.example(x)
        weight = self.example(w)
        spatial = example.ndim - 2
        strides = list(attrs.get("strides", [1] * spatial))
        dilations = list(attrs.get("dilations", [1] * spatial))
        group = attrs.get("group", 1)
        pads = list(attrs.get("pads", [0] * (2 * spatial)))
        auto = attrs.get("auto_pad", b"NOTSET")
        auto = auto.decode() if isinstance(auto, bytes) else auto
        if auto not in ("NOTSET", "VALID"):
            raise ConversionError("Conv with auto_pad %s is not supported" % auto)
        out = [example.shape[0], weight.shape[0]]
        for d in range(spatial):
            span = (weight.shape[2 + d] - 1) * dilations[d] + 1
            out.append((example.shape[2 + d] + pads[d] + pads[d + spatial] - span) // strides[d] + 1)
        result = np.zeros(out, np.float32)
        # ONNX pads are all begins then all ends; the program's are pairs per dimension.
        pad = [v for d in range(spatial) for v in (pads[d], pads[d + spatial])]
        return self.emit("conv", {"x": self.var(x), "weight": self.var(w, "weight"),
                                  "bias": None if bias is None else self.var(bias, "bias"),
                                  "strides": np.asarray(strides, np.int32), "pad_type": "custom",
                                  "pad": np.asarray(pad, np.int32), "dilations": np.asarray(dilations, np.int32),
                                  "groups": np.int32(group)}, result, "conv")

    def op_BatchNormalization(self, node, attrs):
        x, scale, b, mean, var = self.inputs(node)[:5]
        return self.emit("batch_norm", {"x": self.var(x), "mean": self.var(mean, "mean"),
                                        "variance": self.var(var, "variance"), "gamma": self.var(scale, "gamma"),
                                        "beta": self.var(b, "beta"), "epsilon": np.float32(attrs.get("epsilon", 1e-5))},
                         self.example(x), "batch_norm")

    def op_LayerNormalization(self, node, attrs):
        values = self.inputs(node)
        x, scale = values[0], values[1]
        bias = values[2] if len(values) > 2 else None
        example = self.example(x)
        axis = _normalize_axis(attrs.get("axis", -1), example.ndim)
        axes = list(range(axis - example.ndim, 0))
        return self.emit("layer_norm", {"x": self.var(x), "axes": np.asarray(axes, np.int32),
                                        "gamma": self.var(scale, "gamma"),
                                        "beta": None if bias is None else self.var(bias, "beta"),
                                        "epsilon": np.float32(attrs.get("epsilon", 1e-5))}, example, "layer_norm")

    def reduce(self, node, attrs, mil, fn):
        x = self.value(node.input[0])
        example = self.example(x)
        axes = self.axes_of(node, attrs)
        keep = bool(attrs.get("keepdims", 1))
        if axes is None:
            axes = list(range(example.ndim))
        axes = [_normalize_axis(a, example.ndim) for a in axes]
        result = fn(example, axis=tuple(axes), keepdims=keep)
        if not isinstance(x, Var):
            return fn(x, axis=tuple(axes), keepdims=keep)
        return self.emit(mil, {"x": x, "axes": np.asarray(axes, np.int32), "keep_dims": np.bool_(keep)}, result, mil)

    def op_ReduceMean(self, node, attrs):
        return self.reduce(node, attrs, "reduce_mean", np.mean)

    def op_ReduceSum(self, node, attrs):
        return self.reduce(node, attrs, "reduce_sum", np.sum)

    def op_ReduceMax(self, node, attrs):
        return self.reduce(node, attrs, "reduce_max", np.max)

    def op_LSTM(self, node, attrs):
        values = self.inputs(node) + [None] * (8 - len(node.input))
        x, w, r, b, lengths, h0, c0, p = values[:8]
        for name, v in (("W", w), ("R", r), ("B", b), ("P", p)):
            if isinstance(v, Var):
                raise ConversionError("LSTM needs a constant %s" % name)
        if attrs.get("layout", 0) or attrs.get("input_forget", 0):
            raise ConversionError("LSTM with layout 1 or input_forget is not supported")
        direction = attrs.get("direction", b"forward")
        direction = direction.decode() if isinstance(direction, bytes) else direction
        hidden = attrs["hidden_size"]
        example = self.example(x)
        steps, batch = example.shape[0], example.shape[1]
        dirs = 2 if direction == "bidirectional" else 1
        if lengths is not None and not (not isinstance(lengths, Var) and np.all(np.asarray(lengths) == steps)):
            raise ConversionError("LSTM with sequence lengths shorter than the input is not supported")
        # ONNX stacks the gates input, output, forget, cell; the program input, forget, output, cell.
        order = [0, 2, 1, 3]

        def gates(m, d):
            blocks = np.split(np.asarray(m[d], np.float32), 4, axis=0)
            return np.concatenate([blocks[i] for i in order], axis=0)

        args = {"x": self.var(x)}
        for d in range(dirs):
            suffix = "_back" if d == 1 else ""
            args["weight_ih" + suffix] = self.var(gates(w, d), "weight_ih")
            args["weight_hh" + suffix] = self.var(gates(r, d), "weight_hh")
            if b is not None:
                bias = np.asarray(b[d], np.float32)
                summed = bias[:4 * hidden] + bias[4 * hidden:]
                args["bias" + suffix] = self.var(np.concatenate([np.split(summed, 4)[i] for i in order]), "bias")
            if p is not None:
                pi, po, pf = np.split(np.asarray(p[d], np.float32), 3)
                args["peephole" + suffix] = self.var(np.concatenate([pi, pf, po]), "peephole")
        # States [D, B, H] in ONNX, [B, D*H] in the program.
        for key, s in (("initial_h", h0), ("initial_c", c0)):
            if s is None:
                continue
            if isinstance(s, Var):
                t = self.emit("transpose", {"x": s, "perm": np.asarray([1, 0, 2], np.int32)},
                              np.zeros((batch, dirs, hidden), np.float32), key)
                s = self.emit("reshape", {"x": t, "shape": np.asarray([batch, dirs * hidden], np.int32)},
                              np.zeros((batch, dirs * hidden), np.float32), key)
            else:
                s = np.transpose(np.asarray(s, np.float32), (1, 0, 2)).reshape(batch, dirs * hidden)
            args[key] = self.var(s, key)
        activations = [a.decode() if isinstance(a, bytes) else a for a in attrs.get("activations", [])]
        names = {"Sigmoid": "sigmoid", "Tanh": "tanh", "Relu": "relu", "HardSigmoid": "sigmoid_hard"}
        if activations:
            if activations[:3] != activations[3:6] and dirs == 2:
                raise ConversionError("LSTM with other activations per direction is not supported")
            args["recurrent_activation"] = names[activations[0]]
            args["cell_activation"] = names[activations[1]]
            args["activation"] = names[activations[2]]
        if "clip" in attrs:
            args["clip"] = np.float32(attrs["clip"])
        args["direction"] = direction
        args["output_sequence"] = np.bool_(True)
        sequence, h, c = self.program.op(
            "lstm", args, [(np.float32, (steps, batch, dirs * hidden)), (np.float32, (batch, dirs * hidden)),
                           (np.float32, (batch, dirs * hidden))], "lstm")
        # Back to ONNX's shapes: Y [T, D, B, H], Y_h and Y_c [D, B, H].
        y = self.emit("reshape", {"x": sequence, "shape": np.asarray([steps, batch, dirs, hidden], np.int32)},
                      np.zeros((steps, batch, dirs, hidden), np.float32), "lstm_y")
        y = self.emit("transpose", {"x": y, "perm": np.asarray([0, 2, 1, 3], np.int32)},
                      np.zeros((steps, dirs, batch, hidden), np.float32), "lstm_y")
        finals = []
        for s in (h, c):
            s = self.emit("reshape", {"x": s, "shape": np.asarray([batch, dirs, hidden], np.int32)},
                          np.zeros((batch, dirs, hidden), np.float32), "lstm_state")
            finals.append(self.emit("transpose", {"x": s, "perm": np.asarray([1, 0, 2], np.int32)},
                                    np.zeros((dirs, batch, hidden), np.float32), "lstm_state"))
        return [y] + finals

    def op_If(self, node, attrs):
        condition = self.known(node.input[0])
        branch = attrs["then_branch"] if bool(np.asarray(condition).reshape(-1)[0]) else attrs["else_branch"]
        self.run_graph(branch)
        return [self.value(o.name) for o in branch.output]


def convert(path, folder, shapes=None, constants=None, class_name=None, half_weights=False):
    model = onnx.load(path)
    converter = Converter(model, shapes, constants, half_weights)
    outputs = converter.convert()
    name = class_name or folder.rstrip("/").split("/")[-1].split(".")[0]
    converter.program.write(folder, outputs, name)
    return converter.program
