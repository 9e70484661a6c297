"""Local stand-ins for tests: a loopback service and small on-disk fixtures."""
