"""The adaptive log buffer written in plain Python."""

import math


class AdaptiveLogBuffer:
    def __init__(self, max_size=2000):
        if type(max_size) is not int:
            raise TypeError("argument 'max_size' must be int")
        if max_size < 1:
            raise ValueError("max_size must be at least 1")
        self.max_size = max_size
        self.logs = []
        self.skip_factor = 1

    def add(self, log_entry):
        if type(log_entry) is not dict:
            raise TypeError("argument 'log_entry' must be dict")
        if log_entry.get("step", 0) % self.skip_factor:
            return
        self.logs.append(log_entry)
        if len(self.logs) > self.max_size:
            self._downsample()

    def to_list(self):
        return self.logs

    def _downsample(self):
        self.skip_factor *= math.ceil(len(self.logs) / self.max_size)
        self.logs = [log for log in self.logs if log.get("step", 0) % self.skip_factor == 0]
