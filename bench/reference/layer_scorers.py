"""The three alternative layer scorers written in plain Python (forward metrics,
output gradients, parameter magnitudes), with the same results as the native
ones, the plain way: a full loss.backward() whose parameter gradients are
dropped."""

import logging
import math

import torch
import torch.nn.functional as F
from rich.progress import BarColumn, Progress, TaskProgressColumn, TextColumn, TimeRemainingColumn

logger = logging.getLogger("reference.layer_scorers")


def _progress():
    return Progress(TextColumn("[progress.description]{task.description}"), BarColumn(), TaskProgressColumn(),
                    TimeRemainingColumn())


def _move(batch, device):
    for key, value in batch.items():
        if isinstance(value, torch.Tensor):
            batch[key] = value.to(device, non_blocking=True)


def _finite_or_zero(value, message):
    if math.isfinite(value):
        return value
    logger.warning(message)
    return 0.0


class _Hooked:
    def _get_module(self, name):
        module = self.model
        for part in name.split("."):
            module = getattr(module, part)
        return module

    def register_hooks(self):
        for path in self.selected_layers:
            try:
                self._register(self._get_module(path), path)
            except AttributeError as error:
                logger.error(f"Error registering hook for {path}: {error}")

    def remove_hooks(self):
        for handle in self.hooks:
            handle.remove()
        self.hooks.clear()

    def _loop(self, batch_feed, num_samples, description, step):
        try:
            self.register_hooks()
            device = next(self.model.parameters()).device
            try:
                with _progress() as progress:
                    task = progress.add_task(description, total=num_samples)
                    seen = 0
                    for batch in batch_feed:
                        if seen >= num_samples:
                            break
                        step(batch, device)
                        seen += 1
                        progress.update(task, advance=1)
            except Exception as error:
                logger.error(f"Error during processing: {error}")
                raise
        finally:
            self.remove_hooks()


class ForwardOnlyLayerSelector(_Hooked):
    def __init__(self, model, selected_layers, batch_size=1, accum_dtype=torch.float32):
        self.model = model
        self.selected_layers = selected_layers
        self.batch_size = batch_size
        self.accum_dtype = accum_dtype
        self.metric_accum = dict.fromkeys(selected_layers, 0.0)
        self.metric_counts = dict.fromkeys(selected_layers, 0)
        self.layer_activations = {}
        self.layer_attentions = {}
        self.hooks = []
        self.noise_std, self.alpha, self.beta, self.gamma = 0.01, 0.5, 0.3, 0.2

    def _register(self, module, layer_name):
        def hook(module, args, kwargs, out):
            inp = args[0] if args else next(v for v in kwargs.values() if isinstance(v, torch.Tensor))
            output = out if isinstance(out, torch.Tensor) else out[0]
            record = {"input": inp.detach().to(self.accum_dtype, copy=True),
                      "output": output.detach().to(self.accum_dtype, copy=True)}
            attention = None
            if isinstance(out, (tuple, list)) and len(out) >= 2:
                attention = out[1]
                if isinstance(attention, torch.Tensor):
                    attention = attention.detach().clone()
            self.layer_activations[layer_name] = record
            self.layer_attentions[layer_name] = attention

        self.hooks.append(module.register_forward_hook(hook, with_kwargs=True))

    def compute_cosine_metric(self, layer_name):
        record = self.layer_activations.get(layer_name)
        if record is None:
            return 0.0
        inp, out = record["input"].flatten(1), record["output"].flatten(1)
        width = min(inp.shape[1], out.shape[1])
        return 1.0 - F.cosine_similarity(inp[:, :width], out[:, :width], dim=1).mean().item()

    def compute_attention_entropy(self, layer_name):
        attention = self.layer_attentions.get(layer_name)
        if attention is None:
            return 0.0
        attention = attention.float()
        entropy = -torch.sum(attention * torch.log(attention + 1e-9), dim=-1)
        mean_entropy = entropy.mean().item()
        max_entropy = math.log(attention.shape[-1])
        return 1.0 - (mean_entropy / max_entropy if max_entropy > 0 else mean_entropy)

    def compute_noise_sensitivity(self, layer_name):
        record = self.layer_activations.get(layer_name)
        if record is None:
            return 0.0
        output = record["output"]
        noisy = output + torch.randn_like(output) * self.noise_std
        return torch.mean(torch.abs(noisy - output)).item() / (torch.mean(torch.abs(output)).item() + 1e-6)

    def process_batch(self, batch, device):
        self.layer_activations.clear()
        self.layer_attentions.clear()
        _move(batch, device)
        with torch.no_grad():
            self.model(**batch)
        for layer in self.selected_layers:
            combined = (self.alpha * self.compute_cosine_metric(layer)
                        + self.beta * self.compute_attention_entropy(layer)) \
                + self.gamma * self.compute_noise_sensitivity(layer)
            self.metric_accum[layer] += _finite_or_zero(combined, f"Infinite or NaN metric detected in {layer}.")
            self.metric_counts[layer] += 1

    def process_data(self, batch_feed, num_samples):
        self._loop(batch_feed, num_samples, "[cyan]Computing layer importance metrics...", self.process_batch)

    def compute_scores(self):
        scores = {}
        for layer in self.selected_layers:
            count = self.metric_counts[layer]
            average = self.metric_accum[layer] / count if count > 0 else 0.0
            scores[layer] = {"sensitivity": _finite_or_zero(average, f"Infinite or NaN result for {layer}.")}
        return scores


class LayerOutputSensitivity(_Hooked):
    def __init__(self, model, selected_layers, batch_size=1, accum_dtype=torch.float32):
        self.model = model
        self.selected_layers = selected_layers
        self.batch_size = batch_size
        self.accum_dtype = accum_dtype
        self.gradient_stats = {}
        self.hooks = []

    def _register(self, module, layer_name):
        def output_hook(module, grad_input, grad_output):
            with torch.no_grad():
                for gradient in grad_output:
                    if gradient is None:
                        continue
                    flat = gradient.detach().to(torch.float32).view(-1)
                    square_sum = _finite_or_zero(flat.pow(2).sum().item(), f"Infinite or NaN sum in {layer_name}.")
                    entry = self.gradient_stats.setdefault(
                        layer_name, {"sum_sq_grad": torch.tensor(0.0), "count": 0})
                    entry["sum_sq_grad"] += square_sum
                    entry["count"] += flat.numel()

        self.hooks.append(module.register_full_backward_hook(output_hook))

    def process_data(self, batch_feed, num_samples):
        parameters = list(self.model.parameters())
        saved = [parameter.grad for parameter in parameters]
        for parameter in parameters:
            parameter.grad = None

        def step(batch, device):
            _move(batch, device)
            outputs = self.model(**batch)
            loss = outputs.loss if hasattr(outputs, "loss") else outputs[0]
            loss.backward()
            for parameter in parameters:
                parameter.grad = None

        try:
            with torch.enable_grad():
                self._loop(batch_feed, num_samples, "[cyan]Computing output sensitivities...", step)
        finally:
            for parameter, grad in zip(parameters, saved):
                parameter.grad = grad

    def compute_scores(self):
        scores = {}
        for path, entry in self.gradient_stats.items():
            score = 0.0 if entry["count"] == 0 else (entry["sum_sq_grad"] / entry["count"]).item()
            scores[path] = {"sensitivity": _finite_or_zero(score, f"Infinite or NaN result for {path}.")}
        return scores


class LayerScorerParamMagnitude:
    def __init__(self, model, selected_layers, batch_size=1, eps=1e-8):
        self.model = model
        self.selected_layers = selected_layers
        self.batch_size = batch_size
        self.eps = float(eps)
        self.param_stats = {}

    _get_module = _Hooked._get_module

    def process_data(self, batch_feed, num_samples):
        with _progress() as progress:
            task = progress.add_task("[cyan]Processing (param-based, no actual forward pass)...", total=num_samples)
            seen = 0
            for _ in batch_feed:
                if seen >= num_samples:
                    break
                seen += 1
                progress.update(task, advance=1)

    def compute_scores(self):
        scores = {}
        for layer_name in self.selected_layers:
            tensors = [p.detach().float().flatten() for p in self._get_module(layer_name).parameters()]
            if tensors:
                joined = torch.cat(tensors, dim=0)
                l2_norm = torch.norm(joined, p=2).item()
                mean_abs = torch.mean(torch.abs(joined)).item()
            else:
                l2_norm = mean_abs = 0.0
            scores[layer_name] = {"l2_norm": _finite_or_zero(l2_norm, f"l2_norm of {layer_name}"),
                                  "mean_abs": _finite_or_zero(mean_abs, f"mean_abs of {layer_name}")}
        return scores
