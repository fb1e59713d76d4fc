"""Arrays handed to and from the library without copies.

With numpy the results are numpy arrays the library writes into directly;
without it they are array.array objects (flat), written in place the same
way. Inputs may be numpy arrays, array.array, bytes-like objects or plain
sequences of numbers.
"""

import array
import ctypes

try:
    import numpy
except ImportError:  # the binding works without it
    numpy = None

_CTYPE_OF = {"f": ctypes.c_float, "B": ctypes.c_uint8, "I": ctypes.c_uint32, "H": ctypes.c_uint16}
_NUMPY_DTYPE = {"f": "float32", "B": "uint8", "I": "uint32", "H": "uint16"}

for _code, _ctype in _CTYPE_OF.items():
    assert array.array(_code).itemsize == ctypes.sizeof(_ctype), "array item sizes differ from C's"


def have_numpy():
    return numpy is not None


def output(code, count):
    """A zeroed array of `count` items of type `code` and a pointer to its first item."""
    ctype = _CTYPE_OF[code]
    if numpy is not None:
        arr = numpy.zeros(max(count, 0), dtype=_NUMPY_DTYPE[code])
        return arr, arr.ctypes.data_as(ctypes.POINTER(ctype))
    arr = array.array(code, bytes(max(count, 0) * ctypes.sizeof(ctype)))
    if count <= 0:
        return arr, ctypes.POINTER(ctype)()
    return arr, ctypes.cast((ctype * count).from_buffer(arr), ctypes.POINTER(ctype))


def finish(arr, used, shape=None):
    """The first `used` items of an output array, shaped (numpy only) when it is full."""
    if numpy is not None:
        arr = arr[:used]
        return arr.reshape(shape) if shape is not None and used == arr.size and used == _product(shape) else arr
    # A slice, not a resize: the library's view of the array may still be alive.
    return arr[:used] if used < len(arr) else arr


def _product(shape):
    n = 1
    for d in shape:
        n *= d
    return n


class Input:
    """A read-only view of caller data as a C array: `ptr`, `count` items, `shape` when known."""

    def __init__(self, ptr, count, keep, shape=None):
        self.ptr = ptr
        self.count = count
        self.shape = shape
        self._keep = keep  # what `ptr` points into


def floats(values):
    """Caller floats as an Input; float32 data that is contiguous is not copied."""
    ctype = ctypes.c_float
    if numpy is not None and isinstance(values, numpy.ndarray):
        arr = numpy.ascontiguousarray(values, dtype=numpy.float32)
        return Input(arr.ctypes.data_as(ctypes.POINTER(ctype)), arr.size, arr, arr.shape)
    if isinstance(values, array.array) and values.typecode == "f":
        arr = values
    elif isinstance(values, (bytes, bytearray, memoryview)):
        view = memoryview(values)
        arr = array.array("f")
        arr.frombytes(view.cast("B") if view.format != "B" else view)
    else:
        arr = array.array("f", values)
    if len(arr) == 0:
        return Input(ctypes.POINTER(ctype)(), 0, arr)
    ptr = ctypes.cast((ctype * len(arr)).from_buffer(arr), ctypes.POINTER(ctype))
    return Input(ptr, len(arr), arr)


def raw_bytes(data):
    """Caller bytes for a `const void *` argument: (argument, length in bytes)."""
    if isinstance(data, bytes):
        return data, len(data)
    if numpy is not None and isinstance(data, numpy.ndarray):
        arr = numpy.ascontiguousarray(data)
        return arr.ctypes.data_as(ctypes.c_void_p), arr.nbytes
    view = memoryview(data)
    if view.readonly or not view.contiguous:
        blob = view.tobytes()
        return blob, len(blob)
    flat = view.cast("B")
    return (ctypes.c_char * len(flat)).from_buffer(flat), len(flat)
