"""ProgressWrapper: one display per process showing the active task on a rich row or a tqdm bar."""

import io
import logging
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time

import pytest
from rich.console import Console
from rich.errors import MarkupError
from rich.progress import BarColumn, TextColumn
from tqdm import tqdm as real_tqdm

from quorvel_sdk.fast import progress as progress_module
from quorvel_sdk.fast.progress import CustomLossColumn, ProgressWrapper


class RecordingBar(real_tqdm):
    """A real tqdm bar that writes to memory and remembers every bar made."""

    made = []

    def __init__(self, *args, **kwargs):
        self.options = dict(kwargs)
        kwargs.setdefault("file", io.StringIO())
        super().__init__(*args, **kwargs)
        self.postfixes = []
        RecordingBar.made.append(self)

    def set_postfix(self, ordered_dict=None, refresh=True, **kwargs):
        self.postfixes.append(dict(kwargs))
        super().set_postfix(ordered_dict, refresh, **kwargs)


@pytest.fixture
def make_wrapper(monkeypatch):
    """Builds a fresh wrapper in the requested mode; the slot is cleared before and after."""
    made = []

    def make(*columns, tqdm_mode=False, console=None, **options):
        monkeypatch.setenv("USE_TQDM", "1" if tqdm_mode else "0")
        ProgressWrapper._instance = None
        if not tqdm_mode and console is None:
            console = Console(record=True, file=io.StringIO(), width=120)
        wrapper = ProgressWrapper(*columns, console=console, **options)
        made.append(wrapper)
        return wrapper

    RecordingBar.made = []
    monkeypatch.setattr(progress_module, "tqdm", RecordingBar)
    yield make
    for wrapper in made:
        wrapper.stop()
    ProgressWrapper._instance = None


def rich_wrapper(make_wrapper, **options):
    return make_wrapper(TextColumn("{task.description}"), BarColumn(), CustomLossColumn(), **options)


def display_task(wrapper):
    return wrapper.progress._tasks[wrapper.display_task_id]


# ---------------------------------------------------------------------------
# Markup cleaning


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("   ", ""),
        ("[green]Training", "Training"),
        ("[bold red]Loss: {task.fields[current_loss]}", "Loss:"),
        ("{task.fields[current_loss]}", ""),
        ("[progress.percentage]{task.percentage:>3.0f}%", "{task.percentage:>3.0f}%"),
        ("{task.description} {task.completed}/{task.total} {task.percentage}", "/"),
        ("[bold]word[/bold]", "word"),
        ("one [note] two", "one  two"),
        ("open [ no close", "open [ no close"),
        ("close ] without open", "close ] without open"),
        ("empty [] pair", "empty  pair"),
        ("outer [a [inner] b] end", "outer  b] end"),
        ("spans [a\nb] lines", "spans  lines"),
        ("  inner  blanks  [x]  ", "inner  blanks"),
        ("ünï [cödé] tëxt", "ünï  tëxt"),
    ],
)
def test_clean_rich_markup(text, expected):
    assert ProgressWrapper._clean_rich_markup(text) == expected


@pytest.mark.parametrize("text", [None, 3, b"[x]"])
def test_clean_rich_markup_takes_only_text(text):
    with pytest.raises(TypeError, match="text"):
        ProgressWrapper._clean_rich_markup(text)


# ---------------------------------------------------------------------------
# Single instance, display mode and construction


MODE_SCRIPT = textwrap.dedent(
    """
    import os, sys
    from quorvel_sdk.fast.{module} import ProgressWrapper
    wrapper = ProgressWrapper()
    os.environ["USE_TQDM"] = "0" if wrapper.use_tqdm else "1"
    again = ProgressWrapper()
    print(again is wrapper, wrapper.use_tqdm, again.use_tqdm)
    """
)


@pytest.mark.parametrize("module", ["progress", "statusbar"])
@pytest.mark.parametrize(
    "value, tqdm_mode",
    [
        (None, False),
        ("", False),
        ("0", False),
        ("no", False),
        ("on", False),
        (" 1", False),
        ("1 ", False),
        ("1", True),
        ("true", True),
        ("TRUE", True),
        ("Yes", True),
    ],
)
def test_use_tqdm_is_read_once_per_process(module, value, tqdm_mode):
    environment = {key: item for key, item in os.environ.items() if key != "USE_TQDM"}
    if value is not None:
        environment["USE_TQDM"] = value
    result = subprocess.run(
        [sys.executable, "-c", MODE_SCRIPT.format(module=module)],
        env=environment, capture_output=True, text=True, check=True,
    )
    assert result.stdout.split() == ["True", str(tqdm_mode), str(tqdm_mode)]


def test_later_constructions_return_the_first_object_unchanged(make_wrapper, monkeypatch):
    first_console = Console(file=io.StringIO())
    wrapper = make_wrapper(TextColumn("a"), console=first_console)
    monkeypatch.setenv("USE_TQDM", "1")
    again = ProgressWrapper(TextColumn("b"), BarColumn(), console=Console(), expand=True, bogus=1)
    assert again is wrapper
    assert wrapper.use_tqdm is False
    assert wrapper.progress.console is first_console
    assert [column.text_format for column in wrapper.progress.columns] == ["a"]


def test_initial_state(make_wrapper):
    wrapper = make_wrapper()
    assert list(vars(wrapper)) == [
        "_initialized", "use_tqdm", "tasks_state", "active_task_id", "display_task_id", "live",
        "tqdm_instance", "known_fields", "rich_formats", "progress",
    ]
    assert wrapper.tasks_state == {} and wrapper.known_fields == set()
    assert wrapper.active_task_id is None and wrapper.display_task_id is None
    assert wrapper.rich_formats == {
        "description": "[bold]{task.description}",
        "percentage": "[progress.percentage]{task.percentage:>3.0f}%",
        "loss": "[bold red]Loss: {task.fields[current_loss]}",
    }


@pytest.mark.parametrize("extra, expected", [(["c", "d"], ["c", "d", "a", "b"]), ([], ["a", "b"])])
def test_columns_option_comes_before_positional_columns(make_wrapper, extra, expected):
    wrapper = make_wrapper(
        TextColumn("a"), TextColumn("b"), columns=[TextColumn(text) for text in extra]
    )
    assert [column.text_format for column in wrapper.progress.columns] == expected


def test_format_options_stay_with_the_wrapper(make_wrapper):
    wrapper = make_wrapper(description_format=">{task.description}<", percentage_format="p",
                           loss_format="l", expand=True)
    assert wrapper.rich_formats == {"description": ">{task.description}<", "percentage": "p", "loss": "l"}
    assert wrapper.progress.expand is True
    wrapper.start()
    wrapper.update(wrapper.add_task("[green]Training"), completed=1)
    assert display_task(wrapper).description == ">[green]Training<"


def test_a_new_console_is_made_in_rich_mode_only(monkeypatch):
    made = []
    monkeypatch.setattr(progress_module, "Console", lambda: made.append(Console(file=io.StringIO())) or made[-1])
    for value, expected in (("1", 0), ("0", 1)):
        monkeypatch.setenv("USE_TQDM", value)
        ProgressWrapper._instance = None
        wrapper = ProgressWrapper()
        assert len(made) == expected
    assert wrapper.progress.console is made[0]
    ProgressWrapper._instance = None


def test_failed_initialisation_is_repeated_by_the_next_construction(make_wrapper, monkeypatch):
    monkeypatch.setenv("USE_TQDM", "0")
    ProgressWrapper._instance = None
    with pytest.raises(TypeError):
        ProgressWrapper(console=Console(file=io.StringIO()), no_such_option=1)
    stuck = ProgressWrapper._instance
    assert stuck._initialized is False
    assert ProgressWrapper(console=Console(file=io.StringIO())) is stuck
    assert stuck._initialized is True and hasattr(stuck, "progress")
    ProgressWrapper._instance = None


def test_tqdm_mode_makes_no_rich_display(make_wrapper):
    wrapper = make_wrapper(TextColumn("a"), tqdm_mode=True)
    assert not hasattr(wrapper, "progress")
    wrapper.start()
    assert wrapper.live is True and wrapper.display_task_id is None and RecordingBar.made == []


def test_start_twice_adds_one_display_task_and_restart_adds_another(make_wrapper):
    wrapper = rich_wrapper(make_wrapper)
    wrapper.start()
    first = wrapper.display_task_id
    wrapper.start()
    assert wrapper.display_task_id == first and len(wrapper.progress.tasks) == 1
    wrapper.stop()
    wrapper.start()
    assert wrapper.display_task_id != first and len(wrapper.progress.tasks) == 2
    wrapper.update(wrapper.add_task("x"), completed=5)
    assert display_task(wrapper).completed == 5
    assert wrapper.progress._tasks[first].completed == 0


@pytest.mark.parametrize("tqdm_mode", [False, True])
def test_stop_is_safe_before_start_and_twice(make_wrapper, tqdm_mode, caplog):
    wrapper = make_wrapper(tqdm_mode=tqdm_mode)
    wrapper.stop()
    assert wrapper.live is False
    wrapper.start()
    wrapper.update(wrapper.add_task("t"), completed=1)
    wrapper.stop()
    wrapper.stop()
    assert wrapper.live is False and wrapper.tqdm_instance is None
    assert caplog.records == []


def test_stop_logs_its_errors(make_wrapper, caplog, monkeypatch):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    wrapper.update(wrapper.add_task("t"), completed=1)
    bar = wrapper.tqdm_instance
    monkeypatch.setattr(bar, "close", lambda: 1 / 0)
    with caplog.at_level(logging.ERROR):
        wrapper.stop()
    assert [record.getMessage() for record in caplog.records] == [
        "Error stopping progress: division by zero"
    ]
    assert wrapper.live is False and wrapper.tqdm_instance is bar
    assert caplog.records[0].name == "root"


# ---------------------------------------------------------------------------
# Tasks


def test_task_ids_records_and_active_task(make_wrapper):
    wrapper = make_wrapper()
    assert wrapper.add_task("[green]Training") == "0"
    assert wrapper.add_task("other", total=None) == "1"
    assert wrapper.active_task_id == "0"
    assert wrapper.get_task_progress("0") == {
        "description": "[green]Training", "total": 100, "completed": 0, "fields": {}, "percentage": 0,
    }
    assert wrapper.get_task_progress("1")["total"] is None
    assert wrapper.get_task_progress("9") is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.add_task(None), "description"),
        (lambda w: w.add_task("t", total=1.0), "total"),
        (lambda w: w.add_task("t", total=True), "total"),
        (lambda w: w.update(0), "task_id"),
        (lambda w: w.update("0", advance=1.0), "advance"),
        (lambda w: w.update("0", advance=False), "advance"),
        (lambda w: w.remove_task(None), "task_id"),
        (lambda w: w.get_task_progress(0), "task_id"),
        (lambda w: w._update_display(0), "task_id"),
        (lambda w: w._format_description(["description"]), "task_state"),
        (lambda w: w._recreate_tqdm_if_needed(None), "task_state"),
    ],
)
def test_argument_types(make_wrapper, call, message):
    wrapper = make_wrapper()
    wrapper.add_task("t")
    before = {key: dict(value) for key, value in wrapper.tasks_state.items()}
    with pytest.raises(TypeError, match=message):
        call(wrapper)
    assert wrapper.tasks_state == before


@pytest.mark.parametrize(
    "total, completed, change, expected_completed, expected_percentage",
    [
        (100, 98, dict(advance=5), 100, 100.0),
        (100, 98, dict(completed=150), 100, 100.0),
        (100, 98, dict(advance=-110), -12, -12.0),
        (100, 0, dict(completed=150, total=200), 100, 50.0),
        (100, 0, dict(total=200, completed=150), 150, 75.0),
        (100, 80, dict(advance=50, total=200), 100, 50.0),
        (100, 80, dict(total=50), 80, 160.0),
        (3, 0, dict(advance=1), 1, 33.33333333333333),
        (0, 0, dict(advance=5), 0, 0),
        (None, 0, dict(advance=500), 500, 0),
        (None, 0, dict(completed=7), 7, 0),
    ],
)
def test_update_caps_and_percentage(make_wrapper, total, completed, change, expected_completed,
                                    expected_percentage):
    wrapper = make_wrapper()
    task = wrapper.add_task("t", total=total)
    wrapper.tasks_state[task]["completed"] = completed
    wrapper.update(task, **change)
    record = wrapper.get_task_progress(task)
    assert record["completed"] == expected_completed
    assert record["percentage"] == expected_percentage
    assert type(record["percentage"]) is type(expected_percentage)


def test_lowered_total_caps_at_the_next_advance(make_wrapper):
    wrapper = make_wrapper()
    task = wrapper.add_task("t")
    wrapper.update(task, completed=80)
    wrapper.update(task, total=50)
    assert wrapper.get_task_progress(task)["percentage"] == 160.0
    wrapper.update(task, advance=0)
    assert wrapper.get_task_progress(task)["completed"] == 50


def test_known_fields(make_wrapper):
    wrapper = make_wrapper()
    first = wrapper.add_task("first")
    second = wrapper.add_task("second", current_loss=None, unit="it")
    third = wrapper.add_task("third")
    assert wrapper.known_fields == {"current_loss", "unit"}
    assert wrapper.get_task_progress(first)["fields"] == {}
    assert wrapper.get_task_progress(second)["fields"] == {"current_loss": None, "unit": "it"}
    assert wrapper.get_task_progress(third)["fields"] == {"current_loss": None, "unit": None}

    wrapper.update(first, unit="files", speed=3)
    assert wrapper.get_task_progress(first)["unit"] == "files"
    assert wrapper.get_task_progress(first)["fields"] == {"speed": 3}
    assert wrapper.get_task_progress(third)["fields"] == {"current_loss": None, "unit": None, "speed": None}

    wrapper.update("9", brand_new=1)
    assert "brand_new" not in wrapper.known_fields


def test_ensure_all_fields_present(make_wrapper):
    wrapper = make_wrapper()
    first = wrapper.add_task("first")
    wrapper.add_task("second", speed=1)
    wrapper._ensure_all_fields_present(wrapper.get_task_progress(first))
    assert wrapper.get_task_progress(first)["fields"] == {"speed": None}


def test_an_id_still_held_is_taken_over_after_a_removal(make_wrapper):
    wrapper = make_wrapper()
    wrapper.add_task("zero")
    wrapper.add_task("one")
    wrapper.update("1", completed=3)
    wrapper.remove_task("0")
    assert wrapper.add_task("replacement") == "1"
    assert list(wrapper.tasks_state) == ["1"]
    assert wrapper.get_task_progress("1")["description"] == "replacement"
    assert wrapper.active_task_id == "1"


def test_removing_the_active_task_hands_the_display_to_the_newest(make_wrapper):
    wrapper = rich_wrapper(make_wrapper)
    wrapper.start()
    for name in ("zero", "one", "two"):
        wrapper.add_task(name)
    wrapper.update("1", completed=40)
    wrapper.remove_task("1")
    assert wrapper.active_task_id == "2"
    assert display_task(wrapper).description == "[bold]two"
    assert display_task(wrapper).completed == 0

    wrapper.remove_task("0")
    assert wrapper.active_task_id == "2"
    wrapper.remove_task("2")
    wrapper.remove_task("2")
    assert wrapper.active_task_id is None
    shown = display_task(wrapper)
    assert (shown.completed, shown.total, shown.description) == (0, 100, "")


def test_live_record_shows_at_the_next_drawing(make_wrapper):
    wrapper = rich_wrapper(make_wrapper)
    wrapper.start()
    task = wrapper.add_task("t")
    wrapper.get_task_progress(task)["completed"] = 10
    assert wrapper.get_task_progress(task)["percentage"] == 0
    wrapper._update_display(task)
    assert display_task(wrapper).completed == 10


# ---------------------------------------------------------------------------
# Drawing: rich mode


def test_nothing_is_drawn_while_not_live(make_wrapper, monkeypatch):
    wrapper = rich_wrapper(make_wrapper)
    calls = []
    monkeypatch.setattr(wrapper.progress, "update", lambda *a, **k: calls.append(a))
    task = wrapper.add_task("t")
    wrapper.update(task, completed=3)
    assert wrapper._update_display("9") is None
    assert calls == []


def test_a_loss_text_that_looks_like_markup_is_shown_as_it_is(make_wrapper):
    console = Console(record=True, file=io.StringIO(), width=100)
    wrapper = rich_wrapper(make_wrapper, console=console)
    wrapper.start()
    wrapper.update(wrapper.add_task("t"), current_loss="[/x]")
    wrapper.stop()
    assert "Loss: [/x]" in console.export_text()


NOT_MARKUP = ["[/x]", "[/]", "[bold]a[/italic]"]


@pytest.mark.parametrize("description", NOT_MARKUP)
def test_rich_mode_refuses_a_description_that_is_not_markup(make_wrapper, caplog, description):
    # Held, such a description would break every later refresh of the display.
    console = Console(record=True, file=io.StringIO(), width=100)
    wrapper = rich_wrapper(make_wrapper, console=console)
    wrapper.start()
    kept = wrapper.add_task("[green]kept", total=4)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(MarkupError, match="not valid markup"):
            wrapper.add_task(description)
        with pytest.raises(MarkupError, match="not valid markup"):
            wrapper.update(kept, advance=1, description=description, current_loss="0.5")
        assert list(wrapper.tasks_state) == [kept]
        record = wrapper.get_task_progress(kept)
        assert (record["description"], record["completed"], record["fields"]) == ("[green]kept", 0, {})
        wrapper.update(kept, advance=2)
        wrapper.progress.refresh()
        wrapper.stop()
    assert caplog.records == []
    assert "kept" in console.export_text()


@pytest.mark.parametrize("description", NOT_MARKUP)
def test_tqdm_mode_takes_any_description(make_wrapper, description):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task(description)
    wrapper.update(task, description=description)
    assert wrapper.get_task_progress(task)["description"] == description


def test_rich_row_shows_description_fields_and_loss(make_wrapper):
    console = Console(record=True, file=io.StringIO(), width=100)
    wrapper = rich_wrapper(make_wrapper, console=console)
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=3, current_loss=None)
    wrapper.update(task, completed=1)
    shown = display_task(wrapper)
    assert shown.description == "[bold][green]Training"
    assert shown.fields == {"current_loss": None}
    assert (shown.completed, shown.total) == (1, 3)
    wrapper.update(task, current_loss="0.1235")
    wrapper.progress.refresh()
    wrapper.stop()
    text = console.export_text()
    assert "Training" in text and "[green]" not in text
    assert "Loss: 0.1235" in text


def test_a_failing_description_format_is_logged_at_every_refresh(make_wrapper, caplog):
    wrapper = rich_wrapper(make_wrapper, description_format="{task.description} {task.percentage}")
    wrapper.start()
    with caplog.at_level(logging.ERROR):
        task = wrapper.add_task("t")  # the first task is drawn at once
        wrapper.update(task, completed=5)
        wrapper.update(task, completed=6)
    messages = [record.getMessage() for record in caplog.records]
    assert len(messages) == 3
    assert all(m.startswith("Error updating progress: ") and "percentage" in m for m in messages)
    assert display_task(wrapper).completed == 0


def test_a_field_named_like_a_fixed_keyword_is_logged(make_wrapper, caplog):
    wrapper = rich_wrapper(make_wrapper)
    wrapper.start()
    with caplog.at_level(logging.ERROR):
        wrapper.update(wrapper.add_task("t", completed=1), advance=1)
    assert "multiple values for keyword argument 'completed'" in caplog.records[0].getMessage()


def test_update_of_a_non_active_task_makes_it_active(make_wrapper):
    wrapper = rich_wrapper(make_wrapper)
    wrapper.start()
    first = wrapper.add_task("first")
    second = wrapper.add_task("second")
    wrapper.update(second, completed=9)
    assert wrapper.active_task_id == second
    assert display_task(wrapper).description == "[bold]second"
    wrapper.update(first, advance=1)
    assert display_task(wrapper).description == "[bold]first"


# ---------------------------------------------------------------------------
# Drawing: tqdm mode


def test_first_tqdm_drawing_makes_the_bar(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=7)
    assert RecordingBar.made == []
    wrapper.update(task, completed=2)
    (bar,) = RecordingBar.made
    assert bar.options == {"total": 7, "desc": "Training", "unit": "", "position": 0, "leave": True}
    assert (bar.n, bar.total) == (2, 7)
    assert bar.postfixes == []


def test_tqdm_bar_is_updated_in_place(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=50, current_loss=None, other=None)
    for step in range(1, 51):
        wrapper.update(task, completed=step, current_loss=f"{1 / step:.4f}")
    (bar,) = RecordingBar.made
    assert bar is wrapper.tqdm_instance and not bar.disable
    assert bar.n == 50
    assert bar.postfixes[-1] == {"current_loss": "0.0200"}


def test_tqdm_bar_is_not_redrawn_for_unchanged_text(make_wrapper, monkeypatch):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=50)
    wrapper.update(task, completed=1, current_loss="0.5000")
    (bar,) = RecordingBar.made
    descriptions = []
    monkeypatch.setattr(bar, "set_description", lambda text: descriptions.append(text))
    wrapper.update(task, completed=2)
    wrapper.update(task, completed=3, current_loss="0.5000")
    assert bar.postfixes == [{"current_loss": "0.5000"}] and descriptions == []
    assert (bar.n, bar.desc, bar.postfix) == (3, "Training: ", "current_loss=0.5000")
    bar.set_postfix_str("changed elsewhere")
    wrapper.update(task, completed=4)
    assert bar.postfix == "current_loss=0.5000"


@pytest.mark.parametrize(
    "first, second",
    [(1, 1.0), (1.0, True), ([1], [1, 2])],
)
def test_tqdm_postfix_is_set_again_for_values_other_than_text(make_wrapper, first, second):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("t", total=5)
    value = first
    wrapper.update(task, advance=1, x=value)
    if isinstance(value, list):
        value.append(2)  # changed in place: equal to what the bar was given last
    else:
        wrapper.update(task, advance=1, x=second)
    wrapper.update(task, advance=1)
    (bar,) = RecordingBar.made
    assert len(bar.postfixes) >= 2 and bar.postfixes[-1] == {"x": second}


def test_tqdm_postfix_with_an_array_field_draws_normally(make_wrapper, caplog):
    import numpy as np

    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("t", total=5)
    wrapper.update(task, advance=1, x=np.array([1, 2]))
    wrapper.update(task, advance=1)
    (bar,) = RecordingBar.made
    assert bar.n == 2 and "Error updating progress" not in caplog.text


def test_error_text_with_a_lone_surrogate_is_logged_not_raised(make_wrapper, caplog, monkeypatch):
    wrapper = make_wrapper()
    wrapper.start()

    def failing_stop():
        raise RuntimeError("bad \udcff byte")

    monkeypatch.setattr(wrapper.progress, "stop", failing_stop)
    wrapper.stop()
    assert wrapper.live is False
    assert "Error stopping progress: bad \\udcff byte" in caplog.text


@pytest.mark.parametrize("change", [dict(total=60), dict(description="[yellow]Evaluating")])
def test_tqdm_bar_is_replaced_when_total_or_description_changes(make_wrapper, change):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=50)
    wrapper.update(task, completed=1, unit="steps")
    wrapper.update(task, **change)
    old, new = RecordingBar.made
    assert old.disable  # closed
    assert new.options["unit"] == "steps"
    assert wrapper.tqdm_instance is new


def test_tqdm_bar_made_again_after_stop(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    wrapper.start()
    task = wrapper.add_task("t")
    wrapper.update(task, advance=1)
    wrapper.stop()
    wrapper.start()
    wrapper.update(task, advance=1)
    assert len(RecordingBar.made) == 2 and RecordingBar.made[1].n == 2


def test_tqdm_mode_ignores_the_rich_description_format(make_wrapper, caplog):
    wrapper = make_wrapper(tqdm_mode=True, description_format="{task.percentage}")
    wrapper.start()
    wrapper.update(wrapper.add_task("[b]plain"), advance=1)
    assert caplog.records == []
    assert wrapper._format_description(wrapper.get_task_progress("0")) == "plain"


# ---------------------------------------------------------------------------
# Loss column


class FakeTask:
    def __init__(self, fields):
        self.fields = fields
        self.description = "[green]Training"


@pytest.mark.parametrize(
    "text_format, fields, expected",
    [
        (None, {}, ""),
        (None, {"current_loss": None}, ""),
        (None, {"current_loss": "0.1235"}, "[bold red]Loss: 0.1235"),
        ("{task.fields[current_loss]}", {"current_loss": 2}, "2"),
        (None, {"current_loss": "[/x]"}, "[bold red]Loss: \\[/x]"),
        ("{task.description} {task.fields[current_loss]:>6}", {"current_loss": "[b]"},
         "[green]Training   \\[b]"),
    ],
)
def test_loss_column_render(text_format, fields, expected):
    column = CustomLossColumn() if text_format is None else CustomLossColumn(text_format)
    assert column.render(FakeTask(fields)) == expected


@pytest.mark.parametrize("text_format", [None, 1, b"x"])
def test_loss_column_takes_only_text(text_format):
    with pytest.raises(TypeError, match="text_format"):
        CustomLossColumn(text_format)


def test_loss_column_is_a_text_column():
    column = CustomLossColumn()
    assert isinstance(column, TextColumn)
    assert column.text_format == "[bold red]Loss: {task.fields[current_loss]}"
    assert (column.justify, column.style, column.markup) == ("left", "none", True)


# ---------------------------------------------------------------------------
# In a real terminal


TERMINAL_SCRIPT = textwrap.dedent(
    """
    import time
    from quorvel_sdk.fast.progress import CustomLossColumn, ProgressWrapper
    from rich.progress import BarColumn, TextColumn
    wrapper = ProgressWrapper(TextColumn("{task.description}"), BarColumn(), CustomLossColumn())
    wrapper.start()
    task = wrapper.add_task("[green]Training", total=40, current_loss=None)
    for step in range(1, 41):
        wrapper.update(task, completed=step, current_loss=f"{1 / step:.4f}")
        time.sleep(0.02)
    wrapper.stop()
    print("finished")
    """
)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
@pytest.mark.parametrize("use_tqdm", ["0", "1"])
def test_one_row_updates_in_place_in_a_terminal(tmp_path, use_tqdm):
    script = tmp_path / "display.py"
    script.write_text(TERMINAL_SCRIPT)
    session = f"progress-{os.getpid()}-{use_tqdm}"
    command = f"env USE_TQDM={use_tqdm} {sys.executable} {script}; sleep 30"
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "120", "-y", "40", command], check=True)
    try:
        deadline = time.monotonic() + 30
        screen = ""
        while time.monotonic() < deadline and "finished" not in screen:
            time.sleep(0.2)
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session],
                                    capture_output=True, text=True, check=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], check=False)
    assert "finished" in screen
    rows = [line for line in screen.splitlines() if "Training" in line]
    assert len(rows) == 1, screen
    assert "0.0250" in rows[0]
