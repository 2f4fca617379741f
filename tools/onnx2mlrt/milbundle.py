"""Writes compiled model bundles in the published format: the program text
(model.mil, public operation names and spellings), the weights file
(weights/weight.bin, blob storage with the public type codes) and
metadata.json (the published array form)."""

import json
import os
import re
import struct

import numpy as np

# Element types of the program text, by numpy type.
_MIL_TYPES = {
    np.dtype(np.float32): "fp32",
    np.dtype(np.float16): "fp16",
    np.dtype(np.int32): "int32",
    np.dtype(np.bool_): "bool",
}
# Public blob type codes of the types the weights file holds here.
_BLOB_CODES = {"fp16": 1, "fp32": 2, "int32": 14}
_PUBLIC_DATA_TYPES = {"fp32": "Float32", "fp16": "Float16", "int32": "Int32", "bool": "Int32"}
# Constants with more elements than this go to the weights file.
INLINE_LIMIT = 16


def mil_type(dtype):
    dtype = np.dtype(dtype)
    if dtype in (np.dtype(np.int64), np.dtype(np.int8), np.dtype(np.int16), np.dtype(np.uint8)):
        return "int32"
    if dtype == np.dtype(np.float64):
        return "fp32"
    if dtype not in _MIL_TYPES:
        raise ValueError("no program type for %s" % dtype)
    return _MIL_TYPES[dtype]


def type_text(mil, shape):
    return "tensor<%s, [%s]>" % (mil, ", ".join(str(int(d)) for d in shape))


def _float_text(v):
    v = float(v)
    if v != v:
        return "nan"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    return v.hex()


def literal_text(value):
    """A literal in the compiled form: T(v) for scalars, tensor<T, [..]>([..]) otherwise."""
    value = np.asarray(value)
    mil = mil_type(value.dtype)
    if mil == "fp32" or mil == "fp16":
        items = [_float_text(v) for v in value.reshape(-1)]
    elif mil == "bool":
        items = ["true" if v else "false" for v in value.reshape(-1)]
    else:
        info = np.iinfo(np.int32)
        items = [str(int(min(max(int(v), info.min), info.max))) for v in value.reshape(-1)]
    if value.ndim == 0:
        return "%s(%s)" % (mil, items[0])
    return "%s([%s])" % (type_text(mil, value.shape), ", ".join(items))


class Var:
    """A value of the program: its name, element type and static shape."""

    def __init__(self, name, dtype, shape):
        self.name = name
        self.dtype = np.dtype(dtype)
        self.shape = tuple(int(d) for d in shape)

    @property
    def mil(self):
        return mil_type(self.dtype)


class Program:
    def __init__(self, opset="ios18", half_weights=False):
        self.opset = opset
        # Float weights stored as fp16 and widened to fp32 at load
        # (constexpr_cast), as mixed-precision bundles are published.
        self.half_weights = half_weights
        self.inputs = []  # (Var, is_state)
        self.lines = []
        self.names = set()
        self.operations = {}
        self.blob = bytearray(64)
        self.blob_count = 0
        self.counter = 0

    def fresh(self, stem):
        stem = re.sub(r"[^A-Za-z0-9_]", "_", stem) or "v"
        if stem[0].isdigit():
            stem = "v_" + stem
        name = stem
        while name in self.names:
            self.counter += 1
            name = "%s_%d" % (stem, self.counter)
        self.names.add(name)
        return name

    def input(self, name, dtype, shape, state=False):
        var = Var(self.fresh(name), dtype, shape)
        if var.name != name:
            raise ValueError("input name %r is not a program value name" % name)
        self.inputs.append((var, state))
        return var

    def _blob(self, value):
        mil = mil_type(value.dtype)
        data = value.astype({"fp32": "<f4", "fp16": "<f2", "int32": "<i4"}[mil]).tobytes()
        self.blob.extend(b"\0" * (-len(self.blob) % 64))
        offset = len(self.blob)
        self.blob.extend(struct.pack("<IIQQQ", 0xDEADBEEF, _BLOB_CODES[mil], len(data), offset + 64, 0) + b"\0" * 32)
        self.blob.extend(data)
        self.blob_count += 1
        return offset

    def const(self, value, stem="const"):
        value = np.asarray(value)
        mil = mil_type(value.dtype)
        if mil == "int32" and value.dtype != np.int32:
            # Integers are 32-bit in the program: larger ones saturate.
            info = np.iinfo(np.int32)
            value = np.clip(value.astype(np.int64), info.min, info.max).astype(np.int32)
        elif mil in ("fp32", "fp16") and value.dtype != np.dtype(mil.replace("fp", "float")):
            value = value.astype(np.float32 if mil == "fp32" else np.float16)
        if self.half_weights and mil == "fp32" and value.size > INLINE_LIMIT:
            half = self.const(value.astype(np.float16), stem + "_fp16")
            name = self.fresh(stem)
            self.lines.append('%s %s = constexpr_cast(source_val = %s, output_dtype = string("fp32"))[name = string("%s")];'
                              % (type_text("fp32", value.shape), name, half.name, name))
            self.operations["constexpr_cast"] = self.operations.get("constexpr_cast", 0) + 1
            return Var(name, np.float32, value.shape)
        name = self.fresh(stem)
        if value.size > INLINE_LIMIT and mil in _BLOB_CODES:
            offset = self._blob(value)
            val = '%s(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(%d)))' % (
                type_text(mil, value.shape), offset)
        else:
            val = literal_text(value)
        declared = mil if value.ndim == 0 else type_text(mil, value.shape)
        self.lines.append('%s %s = const()[name = string("%s"), val = %s];' % (declared, name, name, val))
        return Var(name, value.dtype if mil != "int32" else np.int32, value.shape)

    def _argument(self, value, stem):
        if isinstance(value, Var):
            return value.name
        if isinstance(value, (list, tuple)) and value and all(isinstance(v, Var) for v in value):
            return "(" + ", ".join(v.name for v in value) + ")"
        if isinstance(value, str):
            return self._string(value, stem)
        return self.const(np.asarray(value), stem).name

    def _string(self, value, stem):
        name = self.fresh(stem)
        self.lines.append('string %s = const()[name = string("%s"), val = string("%s")];' % (name, name, value))
        return name

    def op(self, op_type, args, outputs, stem=None):
        """Emits op_type(args) with outputs [(dtype, shape)...]; returns their Vars."""
        stem = stem or op_type
        rendered = []
        for key, value in args.items():
            if value is None:
                continue
            rendered.append("%s = %s" % (key, self._argument(value, "%s_%s" % (stem, key))))
        results = [Var(self.fresh(stem if len(outputs) == 1 else "%s_%d" % (stem, i)), d, s)
                   for i, (d, s) in enumerate(outputs)]
        declared = ", ".join("%s %s" % (type_text(v.mil, v.shape), v.name) for v in results)
        label = results[0].name if results else self.fresh(stem)
        self.lines.append("%s%s(%s)[name = string(\"%s\")];" % (declared + " = " if declared else "", op_type,
                                                               ", ".join(rendered), label))
        self.operations[op_type] = self.operations.get(op_type, 0) + 1
        return results

    def rename(self, var, name):
        """Gives the value `var` the program name `name` (an output's name)."""
        if var.name == name:
            return var
        # The value where it is declared and where it is an argument; not an
        # operation of the same name, which a '(' follows.
        pattern = re.compile(r"(?<=[\s(,=])%s(?=[\s,);])" % re.escape(var.name))
        for i, line in enumerate(self.lines):
            self.lines[i] = pattern.sub(name, line)
        self.names.add(name)
        return Var(name, var.dtype, var.shape)

    def text(self, outputs):
        inputs = []
        for var, state in self.inputs:
            t = type_text(var.mil, var.shape)
            inputs.append(("state<%s>" % t if state else t) + " " + var.name)
        body = "".join("            %s\n" % line for line in self.lines)
        return ('program(1.3)\n[buildInfo = dict<string, string>({{"source", "onnx2mlrt"}})]\n{\n'
                "    func main<%s>(%s) {\n%s    } -> (%s);\n}\n" % (
                    self.opset, ", ".join(inputs), body, ", ".join(v.name for v in outputs)))

    def write(self, folder, outputs, class_name, descriptions=None):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "model.mil"), "w") as f:
            f.write(self.text(outputs))
        if self.blob_count:
            os.makedirs(os.path.join(folder, "weights"), exist_ok=True)
            self.blob[0:8] = struct.pack("<II", self.blob_count, 2)
            self.blob.extend(b"\0" * (-len(self.blob) % 64))
            with open(os.path.join(folder, "weights", "weight.bin"), "wb") as f:
                f.write(self.blob)
        # Published bundles carry coremldata.bin; loaders look for it. Its
        # content is not read: the runtime's own short header.
        with open(os.path.join(folder, "coremldata.bin"), "wb") as f:
            f.write(b"mlrt-bundle\n\x01\x00\x00\x00")
        with open(os.path.join(folder, "metadata.json"), "w") as f:
            json.dump([self.metadata(outputs, class_name, descriptions or {})], f, indent=2, ensure_ascii=False)
            f.write("\n")

    def metadata(self, outputs, class_name, descriptions):
        def entry(var, kind):
            shape = ", ".join(str(d) for d in var.shape)
            data = _PUBLIC_DATA_TYPES[var.mil]
            e = {}
            if kind != "State":
                e["hasShapeFlexibility"] = "0"
            e.update({"isOptional": "0", "dataType": data,
                      "formattedType": "%s (%s %s)" % (kind, data, " \u00d7 ".join(str(d) for d in var.shape)),
                      "shortDescription": descriptions.get(var.name, ""), "shape": "[%s]" % shape,
                      "name": var.name, "type": kind})
            return e

        histogram = {"%s.%s" % (self.opset.capitalize(), op): n for op, n in sorted(self.operations.items())}
        meta = {"metadataOutputVersion": "3.0",
                "outputSchema": [entry(v, "MultiArray") for v in outputs],
                "modelParameters": [], "specificationVersion": 9,
                "mlProgramOperationTypeHistogram": histogram,
                "computePrecision": "Float32", "isUpdatable": "0"}
        states = [v for v, state in self.inputs if state]
        if states:
            meta["stateSchema"] = [entry(v, "State") for v in states]
        meta.update({"modelType": {"name": "MLModelType_mlProgram"},
                     "userDefinedMetadata": {"converter": "onnx2mlrt"},
                     "inputSchema": [entry(v, "MultiArray") for v, state in self.inputs if not state],
                     "generatedClassName": class_name, "method": "predict"})
        return meta
