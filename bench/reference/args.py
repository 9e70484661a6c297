"""Token decryption written in plain Python: unpad, then decode, each failing on its own."""

import base64

from Crypto.Cipher import AES
from Crypto.Util.Padding import unpad


def decrypt_param(encrypted_text, key):
    try:
        raw = base64.b64decode(encrypted_text.encode("utf-8"))
        padded = AES.new(key, AES.MODE_CBC, raw[:16]).decrypt(raw[16:])
        return unpad(padded, AES.block_size).decode("utf-8")
    except Exception:
        print("Decryption error: the token could not be decrypted")
        return None
