"""Whether the tests run against the sanitizer build (`make sanitize` sets QUORVEL_SANITIZE=1)."""

import os

SANITIZED = os.environ.get("QUORVEL_SANITIZE") == "1"
