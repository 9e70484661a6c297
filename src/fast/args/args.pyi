"""Encryption of parameter texts into Base64 tokens and back (AES-256-CBC)."""

from typing import Any, Callable

AES: Any
pad: Callable[..., bytes]
unpad: Callable[..., bytes]
get_random_bytes: Callable[[int], bytes]
b64encode: Callable[..., bytes]
b64decode: Callable[..., bytes]

KEY: bytes | None
"""The 32-byte AES key, bound at load from QUORVEL_PARAM_KEY; None when unset or malformed."""

def encrypt_param(plain_text: str) -> str | None: ...
def decrypt_param(encrypted_text: str) -> str | None: ...
