"""Small models, batch sources and a recording progress bar for the layer probe tests."""

import contextlib
import json
import pathlib
import subprocess
import sys
import textwrap

import torch
from rich.progress import Progress
from torch import nn


class Emitter(nn.Module):
    """Returns the object stored in ``output``, so its hooks see exactly that object."""

    def __init__(self):
        super().__init__()
        self.output = None

    def forward(self, x):
        return self.output


class ProbeModel(nn.Module):
    """Two linear layers in a module list, then an emitter; counts calls and can fail on one."""

    def __init__(self):
        super().__init__()
        self.layers = nn.ModuleList([nn.Linear(4, 4), nn.Linear(4, 4)])
        self.emit = Emitter()
        self.calls = 0
        self.failure = None  # (call number, exception object)
        self.extras = []

    def forward(self, x, **extra):
        self.calls += 1
        self.extras.append(extra)
        if self.failure and self.calls == self.failure[0]:
            raise self.failure[1]
        for layer in self.layers:
            x = layer(x)
        self.emit(x)
        return x


class ParameterFree(nn.Module):
    def __init__(self):
        super().__init__()
        self.act = nn.ReLU()

    def forward(self, x):
        return self.act(x)


class Source:
    """An iterable of batches that counts how many batches were drawn from it."""

    def __init__(self, count, rows=3):
        generator = torch.Generator().manual_seed(count)
        self.batches = [{"x": torch.randn(rows, 4, generator=generator)} for _ in range(count)]
        self.drawn = 0

    def __iter__(self):
        for batch in self.batches:
            self.drawn += 1
            yield batch


class SignNet(nn.Module):
    """sgn's backward hands `proj` a zero gradient that has no memory."""

    def __init__(self):
        super().__init__()
        self.proj, self.head = nn.Linear(4, 4), nn.Linear(4, 1)

    def forward(self, x):
        return (self.head(torch.sgn(self.proj(x))).sum(),)


class CatSign(nn.Module):
    """sgn's backward gives a zero gradient without memory, which cat's backward
    narrows: `b` gets a view of it at an offset (for a batch of one, contiguous)."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.head = nn.Linear(4, 4), nn.Linear(4, 4), nn.Linear(4, 1)

    def forward(self, x):
        return (self.head(torch.sgn(torch.cat([self.a(x), self.b(x)], dim=1))).sum(),)


class _SendBack(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, gradient):
        ctx.gradient = gradient
        return x.clone()

    @staticmethod
    def backward(ctx, _):
        return ctx.gradient, None


class GradientFrom(nn.Module):
    """A linear layer `layer` in the dtype of `gradient`, whose output gradient
    is `gradient` whatever the loss; inputs are rows of 4."""

    def __init__(self, gradient):
        super().__init__()
        self.layer = nn.Linear(4, gradient.shape[-1]).to(gradient.dtype)
        self.gradient = gradient

    def forward(self, x):
        return (_SendBack.apply(self.layer(x.to(self.gradient.dtype)), self.gradient).float().sum(),)


class TorchPath(torch.Tensor):
    """A tensor subclass: hooks take their torch-operation path for it."""


class RecordingProgress(Progress):
    """A rich progress bar that remembers its tasks for inspection after it stopped."""

    last = None

    def __init__(self, *columns, **options):
        super().__init__(*columns, **options)
        self.column_types = [type(column).__name__ for column in columns]
        self.options = options
        RecordingProgress.last = self


def hooked_modules(model):
    return [name for name, module in model.named_modules() if module._forward_hooks]


def tiny_llama(seed=0, attn_implementation=None):
    # Imported here: transformers takes seconds to import, which the child
    # processes of the crash tests, importing these fixtures, do without.
    from transformers import LlamaConfig, LlamaForCausalLM

    torch.manual_seed(seed)
    config = LlamaConfig(
        vocab_size=64,
        hidden_size=32,
        intermediate_size=48,
        num_hidden_layers=2,
        num_attention_heads=2,
        num_key_value_heads=2,
        max_position_embeddings=64,
        attn_implementation=attn_implementation,
    )
    return LlamaForCausalLM(config).eval()


def linear_paths(model):
    return [
        name
        for name, module in model.named_modules()
        if isinstance(module, nn.Linear) and "lm_head" not in name
    ]


def token_batches(count, length=12, seed=1, labels=False):
    generator = torch.Generator().manual_seed(seed)
    batches = [{"input_ids": torch.randint(0, 64, (1, length), generator=generator)} for _ in range(count)]
    if labels:
        for batch in batches:
            batch["labels"] = batch["input_ids"].clone()
    return batches


@contextlib.contextmanager
def torch_threads(count):
    """torch's intra-op thread count set to `count` for the block: the tiny test
    models gain nothing from threads, which only wait for each other on a busy
    machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


def logged(caplog, logger, level):
    """The messages `logger` logged at `level`."""
    return [r.getMessage() for r in caplog.records if r.name == logger and r.levelno == level]


def run_child(code, timeout=120):
    """Runs `code` in a fresh interpreter that can import these fixtures and
    returns the JSON value of the last line it printed. A crash or a hang of
    the child fails the calling test instead of ending the test session."""
    finished = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=timeout, cwd=pathlib.Path(__file__).parent)
    assert finished.returncode == 0, f"the child ended with {finished.returncode}:\n{finished.stderr}"
    return json.loads(finished.stdout.splitlines()[-1])
