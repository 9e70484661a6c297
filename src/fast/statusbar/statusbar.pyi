"""A simpler progress wrapper with one bar (or rich row) per task."""

import inspect as inspect
import os as os
import re as re
from typing import Any, ClassVar

import rich.console
import rich.progress

Progress = rich.progress.Progress
TextColumn = rich.progress.TextColumn
SpinnerColumn = rich.progress.SpinnerColumn
BarColumn = rich.progress.BarColumn
TaskProgressColumn = rich.progress.TaskProgressColumn
TimeElapsedColumn = rich.progress.TimeElapsedColumn
TimeRemainingColumn = rich.progress.TimeRemainingColumn
Console = rich.console.Console
tqdm: Any

class ProgressWrapper:
    _instance: ClassVar[ProgressWrapper | None]
    _initialized: bool
    use_tqdm: bool
    tasks: dict[str, Any]
    live: bool
    progress: rich.progress.Progress | None
    def __new__(cls, *args: Any, **kwargs: Any) -> ProgressWrapper: ...
    def __init__(
        self,
        *progress_args: str | rich.progress.ProgressColumn,
        console: rich.console.Console | None = None,
        **progress_kwargs: Any,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def add_task(self, description: str, total: float | None = 100.0, **kwargs: Any) -> str: ...
    def update(self, task_id: str, advance: float | None = None, **kwargs: Any) -> None: ...
    def remove_task(self, task_id: str) -> None: ...
    def get_task_progress(self, task_id: str) -> dict[str, Any] | None: ...
    @staticmethod
    def _clean_rich_markup(text: str) -> str: ...

class CustomLossColumn(rich.progress.TextColumn):
    def __init__(self, text_format: str = "[bold red]Loss: {task.fields[current_loss]}") -> None: ...
    def render(self, task: rich.progress.Task) -> str: ...  # type: ignore[override]
