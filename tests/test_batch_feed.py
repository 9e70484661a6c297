"""Reading a recipe's preprocessor definition and loading a dataset by path."""

import io
import json

import pytest

from quorvel_sdk.fast.train import batch_feed
from quorvel_testkit.fixtures import RECIPE_FN_NAME, make_recipe


@pytest.fixture
def recipe(tmp_path):
    return make_recipe(tmp_path / "recipe")


@pytest.fixture
def calls(monkeypatch):
    """Stand-ins for both loaders and a recording open()."""
    record = {"code": [], "dataset": [], "opened": []}

    def load_code_from_string(**kwargs):
        record["code"].append(kwargs)
        return lambda row: row

    def load_dataset(*args, **kwargs):
        record["dataset"].append((args, kwargs))

    def recording_open(path, *args, **kwargs):
        handle = io.open(path, *args, **kwargs)
        record["opened"].append((str(path), handle))
        return handle

    monkeypatch.setattr(batch_feed, "load_code_from_string", load_code_from_string)
    monkeypatch.setattr(batch_feed, "load_dataset", load_dataset)
    monkeypatch.setattr(batch_feed, "open", recording_open)
    return record


def write_meta(recipe, content):
    (recipe / "preprocessor" / "meta.json").write_text(content, encoding="utf-8")


def test_success_hands_the_source_and_name_on_and_loads_the_dataset(recipe, calls):
    write_meta(recipe, json.dumps({"fn_name": RECIPE_FN_NAME, "version": 3}))
    assert batch_feed.get_data_loaders("some/dataset", str(recipe)) is None
    source = (recipe / "preprocessor" / "code.py").read_text(encoding="utf-8")
    assert calls["code"] == [{"source_code": source, "function_name": RECIPE_FN_NAME}]
    assert calls["dataset"] == [(("some/dataset",), {})]
    assert [path.rsplit("/", 2)[-1] for path, _ in calls["opened"]] == ["code.py", "meta.json"]
    assert all(handle.closed for _, handle in calls["opened"])


def test_keywords_and_path_objects_are_accepted(recipe, calls):
    batch_feed.get_data_loaders(recipe_path=recipe, dataset_path="d")
    assert calls["dataset"] == [(("d",), {})]


@pytest.mark.parametrize(
    "meta, error",
    [
        ("[1, 2]", TypeError),
        ('"text"', TypeError),
        ("7", TypeError),
        ("null", TypeError),
        ('{"name": "x"}', KeyError),
        ("{not json", json.JSONDecodeError),
        ('{"fn_name": 12}', TypeError),
        ('{"fn_name": "two words"}', ValueError),
        ('{"fn_name": "os.system"}', ValueError),
    ],
)
def test_bad_meta_files_fail_before_the_code_is_built(recipe, calls, meta, error):
    write_meta(recipe, meta)
    with pytest.raises(error):
        batch_feed.get_data_loaders("d", recipe)
    assert calls["code"] == [] and calls["dataset"] == []
    assert all(handle.closed for _, handle in calls["opened"])


def test_missing_files(recipe, calls):
    (recipe / "preprocessor" / "meta.json").unlink()
    with pytest.raises(FileNotFoundError) as missing_meta:
        batch_feed.get_data_loaders("d", recipe)
    assert missing_meta.value.filename.endswith("meta.json")
    assert [path.rsplit("/", 1)[-1] for path, _ in calls["opened"]] == ["code.py"]

    (recipe / "preprocessor" / "code.py").unlink()
    calls["opened"].clear()
    with pytest.raises(FileNotFoundError) as missing_code:
        batch_feed.get_data_loaders("d", recipe)
    assert missing_code.value.filename.endswith("code.py")
    assert calls["opened"] == [] and calls["code"] == [] and calls["dataset"] == []


def test_source_is_read_as_utf8(recipe, calls):
    source = "def row_to_chat(row):\n    return {'messages': [], 'note': 'naïve ✓'}\n"
    (recipe / "preprocessor" / "code.py").write_text(source, encoding="utf-8")
    batch_feed.get_data_loaders("d", recipe)
    assert calls["code"][0]["source_code"] == source

    (recipe / "preprocessor" / "code.py").write_bytes(b"\xff\xfe not utf-8")
    with pytest.raises(UnicodeDecodeError):
        batch_feed.get_data_loaders("d", recipe)


@pytest.mark.parametrize("failing", ["load_code_from_string", "load_dataset"])
def test_loader_errors_pass_through_unchanged(recipe, calls, monkeypatch, failing):
    error = RuntimeError(f"{failing} failed")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(batch_feed, failing, fail)
    with pytest.raises(RuntimeError) as raised:
        batch_feed.get_data_loaders("d", recipe)
    assert raised.value is error
    if failing == "load_code_from_string":
        assert calls["dataset"] == []


def test_recipe_path_none_is_a_type_error(calls):
    with pytest.raises(TypeError):
        batch_feed.get_data_loaders("d", None)
    assert calls["opened"] == []


def test_real_loaders_on_a_local_dataset(tmp_path, recipe):
    data = tmp_path / "data"
    data.mkdir()
    rows = [{"prompt": f"question {i}", "answer": f"answer {i}"} for i in range(3)]
    (data / "train.jsonl").write_text("\n".join(json.dumps(row) for row in rows), encoding="utf-8")
    assert batch_feed.get_data_loaders(str(data), recipe) is None

    (recipe / "preprocessor" / "code.py").write_text("def other(row):\n    return row\n")
    with pytest.raises(ValueError, match=RECIPE_FN_NAME):
        batch_feed.get_data_loaders(str(data), recipe)
