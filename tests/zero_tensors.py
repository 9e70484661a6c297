"""Zero tensors of 3 x 4 elements in memory that native reads must not read
as it is, as torch expressions for a child process (a read of their memory
once crashed it, or loaded items from misaligned addresses).

Autograd hands zeros whose storage holds no memory to some backward
functions; a view of one at an offset has a data pointer that is the offset
times the item size: not null, yet pointing at nothing. A tensor made over a
buffer at an odd offset has a data pointer that is not a multiple of its item
size.
"""

import textwrap

import pytest

from probe_fixtures import run_child

STORAGELESS_ZEROS = {
    "float32": "torch._efficientzerotensor(3, 4)",
    "float16": "torch._efficientzerotensor(3, 4, dtype=torch.float16)",
    "bfloat16": "torch._efficientzerotensor(3, 4, dtype=torch.bfloat16)",
    "float32-rows-view": "torch._efficientzerotensor(4, 4)[1:]",
    "float16-rows-view": "torch._efficientzerotensor(4, 4, dtype=torch.float16)[1:]",
    "bfloat16-rows-view": "torch._efficientzerotensor(4, 4, dtype=torch.bfloat16)[1:]",
    "reshaped-view": "torch._efficientzerotensor(20)[8:].view(3, 4)",
}


def unaligned_zeros(dtype, item_size):
    return f"torch.frombuffer(bytearray({12 * item_size + 1}), dtype=torch.{dtype}, offset=1, count=12).view(3, 4)"


UNALIGNED_ZEROS = {f"{dtype}-unaligned": unaligned_zeros(dtype, size)
                   for dtype, size in [("float32", 4), ("float16", 2), ("bfloat16", 2)]}


def zeros_cases(cases):
    return pytest.mark.parametrize("zeros", list(cases.values()), ids=list(cases))


def storageless_zeros(**extra):
    """The cases of STORAGELESS_ZEROS plus `extra`, as parameters named by their keys."""
    return zeros_cases({**STORAGELESS_ZEROS, **extra})


def odd_zeros():
    """The cases of STORAGELESS_ZEROS and UNALIGNED_ZEROS, as parameters named by their keys."""
    return zeros_cases({**STORAGELESS_ZEROS, **UNALIGNED_ZEROS})


def measured_with_real_zeros(zeros, measure):
    """[measure(zeros), measure(ordinary zeros of the same shape and dtype)],
    computed in a child process, since reading such zeros once crashed it.
    `measure` is the source of a function measure(tensor) returning a JSON
    value, with the imports it needs."""
    return run_child(textwrap.dedent(measure) + textwrap.dedent(f"""
        import json, torch
        zeros = {zeros}
        print(json.dumps([measure(tensor) for tensor in (zeros, torch.zeros(zeros.shape, dtype=zeros.dtype))]))
    """))
