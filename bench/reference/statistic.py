"""The training statistics callback written in plain Python."""

import math
import time
from collections import defaultdict
from functools import partial

from rich.console import Console
from rich.markup import escape
from rich.panel import Panel
from rich.progress import (
    BarColumn,
    SpinnerColumn,
    TaskProgressColumn,
    TextColumn,
    TimeElapsedColumn,
    TimeRemainingColumn,
)
from transformers import TrainerCallback

from quorvel_sdk.utils.trainlogs import log_gpu_utilization

from .metric_history import AdaptiveLogBuffer
from .progress import CustomLossColumn, ProgressWrapper


class StatisticsCollectionCallback(TrainerCallback):
    def __init__(self, model, track_layer_stats=True, log_layer_stats_every=200, log_gpu_every=50,
                 max_train_logs=4000, max_eval_logs=500, max_layer_logs=500, max_gpu_logs=2000, console=None):
        settings = dict(log_layer_stats_every=log_layer_stats_every, log_gpu_every=log_gpu_every,
                        max_train_logs=max_train_logs, max_eval_logs=max_eval_logs,
                        max_layer_logs=max_layer_logs, max_gpu_logs=max_gpu_logs)
        for name, value in settings.items():
            if type(value) is not int:
                raise TypeError(f"argument '{name}' must be int")
            if name != "log_layer_stats_every" and value < 1:
                raise ValueError(f"{name} must be at least 1, got {value}")
        super().__init__()
        self.model = model
        self.track_layer_stats = track_layer_stats
        self.log_layer_stats_every = log_layer_stats_every
        self.log_gpu_every = log_gpu_every
        self.console = console if console else Console()
        self.train_logs = AdaptiveLogBuffer(max_size=max_train_logs)
        self.eval_logs = AdaptiveLogBuffer(max_size=max_eval_logs)
        self.layer_logs = defaultdict(partial(AdaptiveLogBuffer, max_size=max_layer_logs))
        self.gpu_logs = defaultdict(partial(AdaptiveLogBuffer, max_size=max_gpu_logs))
        self.progress = ProgressWrapper(
            SpinnerColumn(),
            TextColumn("[progress.description]{task.description}", justify="right", style="bold green"),
            BarColumn(bar_width=None),
            TaskProgressColumn("[progress.percentage]{task.percentage:>3.0f}% - Step: {task.completed}/{task.total}",
                               justify="right"),
            CustomLossColumn(),
            TimeElapsedColumn(),
            TimeRemainingColumn(),
            console=self.console,
            expand=True,
        )
        self.train_task = None
        self.eval_task = None
        self.current_step = 0

    def _should_skip_log_entry(self, log_entry):
        if type(log_entry) is not dict:
            raise TypeError("argument 'log_entry' must be dict")
        for key, value in log_entry.items():
            if key == "step":
                continue
            if isinstance(value, float) and math.isnan(value):
                return True
        return False

    def _should_log_entry_in_buffer(self, log_entry, buffer):
        if self._should_skip_log_entry(log_entry):
            return False
        logs = buffer.to_list()
        if not logs:
            return True
        return log_entry.get("step", 0) > logs[-1].get("step", 0)

    def on_train_begin(self, args, state, control, **kwargs):
        if not state.is_world_process_zero:
            return
        if not self.train_task:
            self.train_task = self.progress.add_task("[green]Training", total=state.max_steps or 1)
        self.progress.start()

    def on_step_end(self, args, state, control, **kwargs):
        if not state.is_world_process_zero:
            return
        self.current_step = state.global_step
        if self.train_task:
            self.progress.update(self.train_task, completed=state.global_step)

    def on_log(self, args, state, control, logs=None, **kwargs):
        if not state.is_world_process_zero or not isinstance(logs, dict):
            return
        entry = {
            "step": state.global_step,
            "loss": logs.get("loss"),
            "epoch": logs.get("epoch"),
            "learning_rate": logs.get("learning_rate"),
            "flos": state.total_flos,
            "timestamp": time.time(),
        }
        if self._should_log_entry_in_buffer(entry, self.train_logs):
            self.train_logs.add(entry)
        if state.global_step % self.log_gpu_every == 0:
            for index, gpu_entry in log_gpu_utilization(state.global_step).items():
                buffer = self.gpu_logs[index]
                if self._should_log_entry_in_buffer(gpu_entry, buffer):
                    buffer.add(gpu_entry)
        loss = logs.get("loss")
        if loss is not None and not (isinstance(loss, float) and math.isnan(loss)) and self.train_task:
            self.progress.update(self.train_task, current_loss=f"{loss:.4f}")

    def on_prediction_step(self, args, state, control, eval_dataloader, **kwargs):
        if not state.is_world_process_zero:
            return
        if not self.eval_task and state.is_local_process_zero:
            total = len(eval_dataloader) if eval_dataloader else 1
            self.eval_task = self.progress.add_task("[yellow]Evaluating", total=total)
        if self.eval_task:
            self.progress.update(self.eval_task, advance=1)

    def on_evaluate(self, args, state, control, metrics, **kwargs):
        if not state.is_world_process_zero:
            return
        if self.eval_task:
            self.progress.remove_task(self.eval_task)
            self.eval_task = None
        entry = {"step": state.global_step}
        for key in ("eval_loss", "eval_runtime", "eval_samples_per_second", "eval_steps_per_second", "epoch"):
            entry[key] = metrics.get(key)
        entry["timestamp"] = time.time()
        if self._should_log_entry_in_buffer(entry, self.eval_logs):
            self.eval_logs.add(entry)
        if self.console:
            body = "\n".join(f"[bold]{escape(str(key))}[/bold]: {escape(str(value))}" for key, value in metrics.items())
            title = f"Evaluation Results (Step {escape(str(state.global_step))})"
            self.console.print(Panel(body, title=title, border_style="yellow"))

    def on_train_end(self, args, state, control, **kwargs):
        if not state.is_world_process_zero:
            return
        if self.train_task:
            self.progress.remove_task(self.train_task)
            self.train_task = None
        if self.eval_task:
            self.progress.remove_task(self.eval_task)
            self.eval_task = None

    def get_all_metrics(self):
        return {
            "train": self.train_logs.to_list(),
            "eval": self.eval_logs.to_list(),
            "gpu": {index: buffer.to_list() for index, buffer in self.gpu_logs.items()},
            "layers": {name: buffer.to_list() for name, buffer in self.layer_logs.items()},
        }
