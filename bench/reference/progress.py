"""The progress display written in plain Python."""

import logging
import os
import re

from rich.console import Console
from rich.progress import Progress, TextColumn
from tqdm import tqdm

_PLACEHOLDERS = ("{task.description}", "{task.percentage}", "{task.completed}", "{task.total}",
                 "{task.fields[current_loss]}")


class ProgressWrapper:
    _instance = None

    def __new__(cls, *args, **kwargs):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
            cls._instance._initialized = False
        return cls._instance

    def __init__(self, *progress_args, console=None, **progress_kwargs):
        if self._initialized:
            return
        self.use_tqdm = os.environ.get("USE_TQDM", "0").lower() in ("1", "true", "yes")
        self.tasks_state = {}
        self.active_task_id = None
        self.display_task_id = None
        self.live = False
        self.tqdm_instance = None
        self.known_fields = set()
        self.rich_formats = {
            "description": progress_kwargs.pop("description_format", "[bold]{task.description}"),
            "percentage": progress_kwargs.pop("percentage_format", "[progress.percentage]{task.percentage:>3.0f}%"),
            "loss": progress_kwargs.pop("loss_format", "[bold red]Loss: {task.fields[current_loss]}"),
        }
        if not self.use_tqdm:
            columns = progress_kwargs.pop("columns", [])
            all_columns = list(columns) + list(progress_args) if columns else list(progress_args)
            self.progress = Progress(*all_columns, console=console if console is not None else Console(),
                                     **progress_kwargs)
        self._initialized = True

    def start(self):
        if not self.use_tqdm and not self.live:
            self.progress.start()
            self.display_task_id = self.progress.add_task("", total=100, visible=True)
        self.live = True

    def stop(self):
        try:
            if not self.use_tqdm:
                self.progress.stop()
            elif getattr(self, "tqdm_instance", None) is not None:
                self.tqdm_instance.close()
                self.tqdm_instance = None
            self.live = False
        except Exception as error:
            logging.getLogger().error(f"Error stopping progress: {error}")
            self.live = False

    def add_task(self, description, total=100, **kwargs):
        if type(description) is not str:
            raise TypeError("argument 'description' must be str")
        if total is not None and type(total) is not int:
            raise TypeError("argument 'total' must be int or None")
        task_id = str(len(self.tasks_state))
        self.known_fields.update(kwargs)
        fields = {name: None for name in self.known_fields}
        fields.update(kwargs)
        self.tasks_state[task_id] = {"description": description, "total": total, "completed": 0,
                                     "fields": fields, "percentage": 0}
        if self.active_task_id is None:
            self.active_task_id = task_id
            if self.display_task_id is not None:
                self._update_display(task_id)
        return task_id

    @staticmethod
    def _capped(value, total):
        return value if total is None else min(value, total)

    def update(self, task_id, advance=None, **kwargs):
        if type(task_id) is not str:
            raise TypeError("argument 'task_id' must be str")
        if advance is not None and type(advance) is not int:
            raise TypeError("argument 'advance' must be int or None")
        record = self.tasks_state.get(task_id)
        if record is None:
            return
        if advance is not None:
            record["completed"] = self._capped(record["completed"] + advance, record["total"])
        for key, value in kwargs.items():
            if key == "completed":
                record["completed"] = self._capped(value, record["total"])
            elif key in ("description", "total", "unit"):
                record[key] = value
            else:
                if key not in self.known_fields:
                    self.known_fields.add(key)
                    for held in self.tasks_state.values():
                        held["fields"].setdefault(key, None)
                record["fields"][key] = value
        total = record["total"]
        record["percentage"] = record["completed"] / total * 100 if total else 0
        self.active_task_id = task_id
        self._update_display(task_id)

    def remove_task(self, task_id):
        if task_id not in self.tasks_state:
            return
        if task_id == self.active_task_id:
            self.active_task_id = None
            if not self.use_tqdm and self.display_task_id is not None:
                self.progress.update(self.display_task_id, completed=0, total=100, description="")
        del self.tasks_state[task_id]
        if self.tasks_state and self.active_task_id is None:
            self.active_task_id = next(reversed(self.tasks_state))
            self._update_display(self.active_task_id)

    def get_task_progress(self, task_id):
        return self.tasks_state.get(task_id)

    def _update_display(self, task_id):
        if not self.live or task_id not in self.tasks_state:
            return
        record = self.tasks_state[task_id]
        try:
            if self.use_tqdm:
                self._recreate_tqdm_if_needed(record)
                bar = self.tqdm_instance
                bar.n = record["completed"]
                bar.total = record["total"]
                bar.set_description(self._format_description(record))
                postfix = {key: value for key, value in record["fields"].items() if value is not None}
                if postfix:
                    bar.set_postfix(**postfix)
                bar.refresh()
            else:
                self.progress.update(self.display_task_id, completed=record["completed"], total=record["total"],
                                     description=self._format_description(record), **record["fields"])
        except Exception as error:
            logging.getLogger().error(f"Error updating progress: {error}")

    def _recreate_tqdm_if_needed(self, task_state):
        bar = getattr(self, "tqdm_instance", None)
        description = self._clean_rich_markup(task_state["description"])
        shown = (getattr(bar, "desc", "") or "") if bar is not None else ""
        if shown.endswith(": "):
            shown = shown[:-2]
        if bar is not None and bar.total == task_state["total"] and shown == description:
            return
        if bar is not None:
            bar.close()
        self.tqdm_instance = tqdm(total=task_state["total"], desc=description, unit=task_state.get("unit", ""),
                                  position=0, leave=True)

    def _format_description(self, task_state):
        description = task_state["description"]
        if self.use_tqdm:
            return self._clean_rich_markup(description)
        task = type("Task", (object,), {})()
        task.description = description
        return self.rich_formats["description"].format(task=task)

    @staticmethod
    def _clean_rich_markup(text):
        if type(text) is not str:
            raise TypeError("argument 'text' must be str")
        if not text:
            return ""
        for placeholder in _PLACEHOLDERS:
            text = text.replace(placeholder, "")
        return re.sub(r"\[([^\]]*)\]", "", text).strip()


class CustomLossColumn(TextColumn):
    def __init__(self, text_format="[bold red]Loss: {task.fields[current_loss]}"):
        super().__init__(text_format)

    def render(self, task):
        if task.fields.get("current_loss") is not None:
            return self.text_format.format(task=task)
        return ""
