"""Zero tensors of 3 x 4 elements whose storage holds no memory, as torch
expressions for a child process (a read of their memory crashes it).

Autograd hands such zeros to some backward functions. A view of one at an
offset has a data pointer that is the offset times the item size: not null,
yet pointing at nothing.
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


def storageless_zeros(**extra):
    """The cases of STORAGELESS_ZEROS plus `extra`, as parameters named by their keys."""
    cases = {**STORAGELESS_ZEROS, **extra}
    return pytest.mark.parametrize("zeros", list(cases.values()), ids=list(cases))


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
