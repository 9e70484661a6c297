"""Turning recipe source code into callables."""

from __future__ import annotations

import hashlib
import types
from typing import Any, Callable


def load_code_from_string(source_code: str, function_name: str) -> Callable[..., Any]:
    """Execute ``source_code`` in a fresh module and return its function ``function_name``.

    A recipe is code: executing it runs arbitrary Python with the caller's rights,
    so recipes must only ever come from a trusted source.
    """
    if not isinstance(source_code, str):
        raise TypeError(f"source_code must be text, got {type(source_code).__name__}")
    if not isinstance(function_name, str):
        raise TypeError(f"function_name must be text, got {type(function_name).__name__}")
    if not function_name.isidentifier():
        raise ValueError(f"function_name {function_name!r} is not a valid Python identifier")

    digest = hashlib.sha256(source_code.encode("utf-8")).hexdigest()[:12]
    module = types.ModuleType(f"quorvel_recipe_{digest}")
    # A named pseudo-file makes tracebacks point into the recipe rather than "<string>".
    filename = f"<recipe {digest}>"
    exec(compile(source_code, filename, "exec"), module.__dict__)

    try:
        function = getattr(module, function_name)
    except AttributeError:
        defined = sorted(name for name, value in vars(module).items() if callable(value) and not name.startswith("_"))
        raise ValueError(
            f"recipe code defines no {function_name!r}; callables defined: {', '.join(defined) or 'none'}"
        ) from None
    if not callable(function):
        raise ValueError(f"recipe member {function_name!r} is a {type(function).__name__}, not a function")
    return function
