"""Records exchanged between the SDK, the training code and the service."""
