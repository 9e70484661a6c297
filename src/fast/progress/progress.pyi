"""The process's progress display: a rich live display or a tqdm bar."""

import logging as logging
import os as os
from typing import Any, ClassVar

import rich.console
import rich.progress

Progress = rich.progress.Progress
TextColumn = rich.progress.TextColumn
Console = rich.console.Console
tqdm: Any

class ProgressWrapper:
    _instance: ClassVar[ProgressWrapper | None]
    _initialized: bool
    use_tqdm: bool
    tasks_state: dict[str, dict[str, Any]]
    active_task_id: str | None
    display_task_id: int | None
    live: bool
    tqdm_instance: Any
    known_fields: set[str]
    rich_formats: dict[str, str]
    progress: rich.progress.Progress
    def __new__(cls, *args: Any, **kwargs: Any) -> ProgressWrapper: ...
    def __init__(
        self,
        *progress_args: str | rich.progress.ProgressColumn,
        console: rich.console.Console | None = None,
        **progress_kwargs: Any,
    ) -> None: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def add_task(self, description: str, total: int | None = 100, **kwargs: Any) -> str: ...
    def update(self, task_id: str, advance: int | None = None, **kwargs: Any) -> None: ...
    def remove_task(self, task_id: str) -> None: ...
    def get_task_progress(self, task_id: str) -> dict[str, Any] | None: ...
    def _ensure_all_fields_present(self, task_state: dict[str, Any]) -> None: ...
    def _update_display(self, task_id: str) -> None: ...
    def _recreate_tqdm_if_needed(self, task_state: dict[str, Any]) -> None: ...
    def _format_description(self, task_state: dict[str, Any]) -> str: ...
    @staticmethod
    def _clean_rich_markup(text: str) -> str: ...

class CustomLossColumn(rich.progress.TextColumn):
    def __init__(self, text_format: str = "[bold red]Loss: {task.fields[current_loss]}") -> None: ...
    def render(self, task: rich.progress.Task) -> str: ...  # type: ignore[override]
