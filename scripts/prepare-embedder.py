#!/usr/bin/python3
"""Writes the embedder model that korvo-face runs, from the published auraface.onnx.

Usage: prepare-embedder.py UPSTREAM OUTPUT

About one weight in six of the published model has a magnitude below 1e-10, some of them
subnormal: effectively zero, yet not zero. Many Intel processors take a slow microcode path for
every operation with a subnormal operand or result, and the products of these weights with
ordinary activations are subnormal, so the model runs several times slower there than it needs to.
The copy written here holds exactly 0 in place of every float weight (initializer or Constant
tensor) with 0 < |w| < 1e-10, and is otherwise the same file: graph, names, shapes, every other
value and the tensors' storage are kept, and the output is checked to differ from the input in
nothing else. Deterministic: the same input always gives the same bytes.

The input's sha256 is checked first; any failure leaves OUTPUT untouched and exits with status 1
after one line on standard error.
"""
import hashlib
import os
import sys
import tempfile

import numpy as np
import onnx
from onnx import AttributeProto, TensorProto

UPSTREAM_SHA256 = "87aacdfe57510db2af90c0251df680e8eec88f122ee94712121d09bcaaaf3581"
TINY = 1e-10


class PrepareError(Exception):
    pass


def float_tensors(graph):
    """Every float tensor that the graph holds as a value: initializers and Constant-style node
    attributes, in subgraphs too."""
    for t in graph.initializer:
        if t.data_type == TensorProto.FLOAT:
            yield t
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == AttributeProto.TENSOR and attr.t.data_type == TensorProto.FLOAT:
                yield attr.t
            elif attr.type == AttributeProto.TENSORS:
                yield from (t for t in attr.tensors if t.data_type == TensorProto.FLOAT)
            elif attr.type == AttributeProto.GRAPH:
                yield from float_tensors(attr.g)
            elif attr.type == AttributeProto.GRAPHS:
                for g in attr.graphs:
                    yield from float_tensors(g)


def values_of(tensor):
    """The tensor's float values as float32, in the storage it uses (raw_data or float_data)."""
    if tensor.data_location == TensorProto.EXTERNAL:
        raise PrepareError(f"tensor {tensor.name!r} keeps its data outside the model file")
    if tensor.HasField("raw_data"):
        return np.frombuffer(tensor.raw_data, dtype="<f4").copy()
    return np.asarray(tensor.float_data, dtype=np.float32)


def set_values(tensor, values):
    if tensor.HasField("raw_data"):
        tensor.raw_data = values.astype("<f4").tobytes()
    else:
        tensor.float_data[:] = values.tolist()


def tiny_mask(values):
    magnitude = np.abs(values)
    return (magnitude > 0) & (magnitude < TINY)


def zero_tiny_weights(model):
    """Zeroes the tiny weights in place; returns how many there were."""
    zeroed = 0
    for tensor in float_tensors(model.graph):
        values = values_of(tensor)
        mask = tiny_mask(values)
        if mask.any():
            values[mask] = 0.0
            set_values(tensor, values)
            zeroed += int(mask.sum())
    return zeroed


def check_only_tiny_weights_changed(before, after):
    """The prepared model against the published one: every float weight equal bit for bit, or tiny
    and now +0; with the float values set aside, the two files identical."""
    old_tensors, new_tensors = list(float_tensors(before.graph)), list(float_tensors(after.graph))
    if len(old_tensors) != len(new_tensors):
        raise PrepareError("the prepared model holds a different set of tensors")
    for old, new in zip(old_tensors, new_tensors):
        if old.HasField("raw_data") != new.HasField("raw_data"):
            raise PrepareError(f"tensor {old.name!r} changed its storage")
        a, b = values_of(old), values_of(new)
        a_bits, b_bits = a.view(np.uint32), b.view(np.uint32)
        kept = a_bits == b_bits
        zeroed = tiny_mask(a) & (b_bits == 0)
        if a.shape != b.shape or not np.all(kept | zeroed) or tiny_mask(b).any():
            raise PrepareError(f"tensor {old.name!r} changed beyond its tiny weights")
    for tensor in old_tensors + new_tensors:
        tensor.ClearField("raw_data")
        tensor.ClearField("float_data")
    if before.SerializeToString() != after.SerializeToString():
        raise PrepareError("the prepared model differs from the published one in more than its tiny weights")


def prepare(upstream_bytes):
    got = hashlib.sha256(upstream_bytes).hexdigest()
    if got != UPSTREAM_SHA256:
        raise PrepareError(f"auraface.onnx has sha256 {got}, expected {UPSTREAM_SHA256}")
    model = onnx.load_from_string(upstream_bytes)
    # The tensors are rewritten through the parsed model, so the file must come back byte for byte
    # from it first; otherwise more than the weights could change.
    if model.SerializeToString() != upstream_bytes:
        raise PrepareError("auraface.onnx does not re-serialise to the same bytes")
    zero_tiny_weights(model)
    prepared = model.SerializeToString()
    if len(prepared) != len(upstream_bytes):
        raise PrepareError("the prepared model changed size")
    check_only_tiny_weights_changed(onnx.load_from_string(upstream_bytes), onnx.load_from_string(prepared))
    return prepared


def write_atomically(path, data):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".prepare.")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    if len(argv) != 3:
        print("usage: prepare-embedder.py UPSTREAM OUTPUT", file=sys.stderr)
        return 2
    try:
        with open(argv[1], "rb") as f:
            upstream = f.read()
        write_atomically(argv[2], prepare(upstream))
    except (PrepareError, OSError) as e:
        print(f"prepare-embedder: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
