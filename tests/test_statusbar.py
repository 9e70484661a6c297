"""The simpler progress wrapper: one tqdm bar or one rich row per task, errors reach the caller."""

import functools
import io

import pytest
from rich.console import Console
from rich.errors import MarkupError
from rich.progress import TextColumn
from tqdm import tqdm as real_tqdm

from quorvel_sdk.fast import progress, statusbar
from quorvel_sdk.fast.statusbar import CustomLossColumn, ProgressWrapper


class RecordingBar(real_tqdm):
    """A real tqdm bar that writes to memory and remembers its keywords."""

    @functools.wraps(real_tqdm.__init__)
    def __init__(self, *args, **kwargs):
        self.options = dict(kwargs)
        kwargs.setdefault("file", io.StringIO())
        super().__init__(*args, **kwargs)


@pytest.fixture
def make_wrapper(monkeypatch):
    def make(*columns, tqdm_mode=False, **options):
        monkeypatch.setenv("USE_TQDM", "1" if tqdm_mode else "0")
        ProgressWrapper._instance = None
        if not tqdm_mode:
            options.setdefault("console", Console(record=True, file=io.StringIO(), width=100))
        return ProgressWrapper(*columns, **options)

    monkeypatch.setattr(statusbar, "tqdm", RecordingBar)
    yield make
    if ProgressWrapper._instance is not None and ProgressWrapper._instance._initialized:
        ProgressWrapper._instance.stop()
    ProgressWrapper._instance = None


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", ""),
        ("[green]Processing", "Processing"),
        ("[bold red]Loss: {task.fields[current_loss]}", "Loss:"),
        ("{task.description}{task.percentage}{task.completed}{task.total}", ""),
        ("a [note] b", "a  b"),
        ("open [ only", "open [ only"),
        ("outer [a [inner] b] end", "outer  b] end"),
        # Unlike the main display's cleaning, a group never spans a line break.
        ("spans [a\nb] lines", "spans [a\nb] lines"),
        ("  [b]x[/b]  ", "x"),
    ],
)
def test_clean_rich_markup(text, expected):
    assert ProgressWrapper._clean_rich_markup(text) == expected


def test_the_two_wrappers_are_separate_classes_with_separate_instances(make_wrapper):
    wrapper = make_wrapper()
    assert ProgressWrapper is not progress.ProgressWrapper
    assert CustomLossColumn is not progress.CustomLossColumn
    assert issubclass(CustomLossColumn, TextColumn)
    assert progress.ProgressWrapper._instance is not wrapper


@pytest.mark.parametrize("tqdm_mode", [False, True])
def test_later_constructions_change_nothing(make_wrapper, monkeypatch, tqdm_mode):
    wrapper = make_wrapper(TextColumn("a"), tqdm_mode=tqdm_mode)
    monkeypatch.setenv("USE_TQDM", "0" if tqdm_mode else "1")
    assert ProgressWrapper(TextColumn("b"), bogus=1) is wrapper
    assert wrapper.use_tqdm is tqdm_mode
    assert (wrapper.progress is None) is tqdm_mode
    assert list(vars(wrapper)) == ["_initialized", "use_tqdm", "tasks", "live", "progress"]


def test_rich_columns_option_comes_first(make_wrapper):
    wrapper = make_wrapper(TextColumn("a"), columns=[TextColumn("c")])
    assert [column.text_format for column in wrapper.progress.columns] == ["c", "a"]


@pytest.mark.parametrize("tqdm_mode", [False, True])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.add_task("t", total=100), "total"),
        (lambda w: w.add_task("t", total=True), "total"),
        (lambda w: w.add_task(None), "description"),
        (lambda w: w.update("0", advance=1), "advance"),
        (lambda w: w.update(0, advance=1.0), "task_id"),
        (lambda w: w.remove_task(0), "task_id"),
        (lambda w: w.get_task_progress(None), "task_id"),
        (lambda w: w._clean_rich_markup(None), "text"),
    ],
)
def test_argument_types(make_wrapper, tqdm_mode, call, message):
    wrapper = make_wrapper(tqdm_mode=tqdm_mode)
    with pytest.raises(TypeError, match=message):
        call(wrapper)
    assert wrapper.tasks == {}


@pytest.mark.parametrize("total, percentage", [(None, 0), (0.0, 0), (8.0, 25.0)])
def test_tqdm_task_progress(make_wrapper, total, percentage):
    wrapper = make_wrapper(tqdm_mode=True)
    task = wrapper.add_task("[green]t", total=total)
    wrapper.update(task, completed=2)
    assert wrapper.get_task_progress(task) == {"completed": 2, "total": total, "percentage": percentage}
    assert wrapper.get_task_progress("7") is None


def test_tqdm_ids_are_counts_and_can_replace_a_held_bar(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    assert [wrapper.add_task("a"), wrapper.add_task("b")] == ["0", "1"]
    old = wrapper.tasks["1"]
    wrapper.remove_task("0")
    assert wrapper.add_task("c") == "1"
    assert wrapper.tasks["1"] is not old and wrapper.tasks["1"].desc == "c"


def test_tqdm_update(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    task = wrapper.add_task("[green]Training", total=10.0)
    bar = wrapper.tasks[task]
    assert bar.options == {"total": 10.0, "desc": "Training"}
    wrapper.update(task, advance=5.0, completed=2)
    assert bar.n == 2
    wrapper.update(task, total=99.0, visible=False, other=1)
    assert (bar.n, bar.total) == (2, 10.0)
    wrapper.update(task, description="[b]Next", current_loss="0.5")
    assert bar.desc == "Next: " and bar.postfix == "loss=0.5"
    wrapper.update("9", advance=1.0)


def test_tqdm_keywords_are_filtered_by_the_constructor_parameters(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    memory = io.StringIO()
    task = wrapper.add_task("t", total=3.0, leave=False, file=memory, current_loss=None,
                            keywords=1, args=2, kwargs=3)
    assert wrapper.tasks[task].options == {"total": 3.0, "desc": "t", "leave": False, "file": memory}


def test_tqdm_desc_keyword_duplicates_the_description(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    with pytest.raises(TypeError, match="desc"):
        wrapper.add_task("t", desc="again")
    assert wrapper.tasks == {}


def test_tqdm_stop_closes_bars_but_keeps_them(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    task = wrapper.add_task("t", total=4.0)
    wrapper.update(task, advance=1.0)
    wrapper.start()
    wrapper.stop()
    assert wrapper.tasks[task].disable and wrapper.live is False
    assert wrapper.get_task_progress(task) == {"completed": 1, "total": 4.0, "percentage": 25.0}


def test_rich_tasks(make_wrapper):
    wrapper = make_wrapper(TextColumn("{task.description}"), CustomLossColumn())
    first = wrapper.add_task("[green]first", total=4.0)
    second = wrapper.add_task("[yellow]second", total=10.0, current_loss=None)
    assert wrapper.tasks == {first: int(first), second: int(second)}
    wrapper.remove_task(first)
    wrapper.update(second, advance=2.0, current_loss="0.1235")
    assert wrapper.get_task_progress(second) == {"completed": 2.0, "total": 10.0, "percentage": 20.0}
    assert wrapper.get_task_progress(first) is None
    assert [task.description for task in wrapper.progress.tasks] == ["[yellow]second"]
    wrapper.start()
    wrapper.stop()
    text = wrapper.progress.console.export_text()
    assert "Loss: 0.1235" in text and "second" in text


@pytest.mark.parametrize("description", ["[/x]", "[/]", "[bold]a[/italic]"])
def test_rich_mode_refuses_a_description_that_is_not_markup(make_wrapper, description):
    # Once on the display, such a description fails every refresh, and with it
    # every later add_task and stop.
    wrapper = make_wrapper(TextColumn("{task.description}"))
    wrapper.start()
    kept = wrapper.add_task("[green]kept", total=4.0)
    with pytest.raises(MarkupError, match="not valid markup"):
        wrapper.add_task(description)
    with pytest.raises(MarkupError, match="not valid markup"):
        wrapper.update(kept, advance=1.0, description=description)
    assert wrapper.tasks == {kept: int(kept)}
    assert [task.description for task in wrapper.progress.tasks] == ["[green]kept"]
    assert wrapper.get_task_progress(kept)["completed"] == 0
    wrapper.add_task("later", total=2.0)
    wrapper.stop()
    text = wrapper.progress.console.export_text()
    assert "kept" in text and "later" in text


def test_tqdm_mode_takes_any_description(make_wrapper):
    wrapper = make_wrapper(tqdm_mode=True)
    task = wrapper.add_task("a [/x]")
    wrapper.update(task, description="[/]b")
    assert wrapper.tasks[task].desc == "b: "


def test_rich_update_passes_keywords_and_does_not_clamp(make_wrapper):
    wrapper = make_wrapper()
    task = wrapper.add_task("t", total=2.0)
    wrapper.update(task, advance=5.0)
    assert wrapper.get_task_progress(task)["completed"] == 5.0
    with pytest.raises(TypeError):  # the rich display's own error reaches the caller
        wrapper.update(task, completed="x")


def test_rich_start_and_stop(make_wrapper, monkeypatch):
    wrapper = make_wrapper()
    calls = []
    monkeypatch.setattr(wrapper.progress, "start", lambda: calls.append("start"))
    monkeypatch.setattr(wrapper.progress, "stop", lambda: calls.append("stop"))
    wrapper.stop()
    wrapper.start()
    wrapper.start()
    wrapper.stop()
    assert calls == ["stop", "start", "stop"]
    assert wrapper.live is False
