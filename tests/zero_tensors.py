"""Zero tensors of 3 x 4 elements whose storage holds no memory, as torch
expressions for a child process (a read of their memory crashes it).

Autograd hands such zeros to some backward functions. A view of one at an
offset has a data pointer that is the offset times the item size: not null,
yet pointing at nothing.
"""

import pytest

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
