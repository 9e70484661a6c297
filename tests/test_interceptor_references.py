"""Shift-detection handler: reference loading (init_models), and what the module does when it loads."""

import threading

import numpy as np
import pytest

from quorvel_sdk.fast.deployment.ood import interceptor
from quorvel_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
from sanitizer import SANITIZED
from shift_fixtures import (
    FAST_IMPORTS,
    Constructor,
    RecordingProgress,
    TextModel,
    image_arrays,
    lines,  # noqa: F401 (fixture)
    run_python,
    text_arrays,
    write_recipe,
)

TEXT = {"text_model_name": "txt", "image_model_name": "img"}


@pytest.fixture
def constructor(monkeypatch):
    made = Constructor()
    monkeypatch.setattr(interceptor, "SentenceTransformer", made)
    return made


@pytest.fixture
def progress(monkeypatch):
    RecordingProgress.instances.clear()
    monkeypatch.setattr(interceptor, "Progress", RecordingProgress)
    return RecordingProgress.instances


@pytest.fixture
def handler(lines, constructor, progress):
    return ShiftDetectionRequestHandler()


def recipe(tmp_path, name, config=TEXT, train=None, test=None, **kwargs):
    train = {**text_arrays(), **image_arrays()} if train is None else train
    test = {**text_arrays(5), **image_arrays(4)} if test is None else test
    return write_recipe(tmp_path, name, config=config, train=train, test=test, **kwargs)


def red(lines):
    return [line for line in lines if line.startswith("[red]")]


def test_recipe_loads_references_models_and_prefix(tmp_path, handler, constructor, progress, lines):
    path = recipe(tmp_path, "a")
    handler.init_models({"m": str(path)})
    references = handler.train_test_embeddings["m"]
    np.testing.assert_array_equal(references["text"]["train"], text_arrays()["text_embeddings"])
    np.testing.assert_array_equal(references["text"]["train_roles"], text_arrays()["text_roles"])
    np.testing.assert_array_equal(references["text"]["test"], text_arrays(5)["text_embeddings"])
    assert references["image"]["test"].shape == (4, 3) and references["image"]["train"].shape == (2, 3)
    assert handler.vllm_to_embedding_model_map == {"m": {"text": "txt", "image": "img"}}
    assert handler.text_prefixes == {"m": "query: "}
    # Each model constructed once, by name, asking for the ONNX backend.
    assert constructor.calls == [(("txt",), {"backend": "onnx"}), (("img",), {"backend": "onnx"})]
    assert set(handler.embedding_models) == {"txt", "img"}
    (shown,) = progress
    assert (shown.description, shown.total, shown.completed) == ("[green]Configuring shift detection...", 1, 1)
    assert shown.entered and shown.exited
    assert lines == []


def test_empty_map_installs_empty_maps_and_keeps_the_rings(handler, progress):
    handler.add_embedding("old", "text", [1.0])
    handler.vllm_to_embedding_model_map = {"old": {"text": "t", "image": None}}
    handler.init_models({})
    assert handler.vllm_to_embedding_model_map == {} and handler.embedding_models == {}
    assert handler.train_test_embeddings == {} and handler.text_prefixes == {} and handler.embedding_indices == {}
    assert handler.live_embeddings["old"]["text"]["live"] == [[1.0]]
    assert progress[0].total == 0


@pytest.mark.parametrize(
    "section, prefix",
    [({}, "query: "), ({"text_prefix": ""}, ""), ({"text_prefix": "passage: "}, "passage: "),
     ({"text_prefix": "requête : "}, "requête : ")],
)
def test_text_prefix_defaults_to_query(tmp_path, handler, section, prefix):
    handler.init_models({"m": recipe(tmp_path, "a", config={**TEXT, **section})})
    assert handler.text_prefixes == {"m": prefix}


def test_shared_model_is_loaded_once(tmp_path, handler, constructor):
    first = recipe(tmp_path, "a", config={"text_model_name": "shared", "image_model_name": "img"})
    second = recipe(tmp_path, "b", config={"text_model_name": "img", "image_model_name": "shared"})
    handler.init_models({"m": first, "n": second})
    assert constructor.names == ["shared", "img"]
    assert handler.vllm_to_embedding_model_map == {"m": {"text": "shared", "image": "img"},
                                                   "n": {"text": "img", "image": "shared"}}


@pytest.mark.parametrize(
    "config, train, test, line, models, modalities",
    [
        # Configuration steps.
        ({"text_model_name": "txt"}, None, None, "[red]Error loading config for m:[/red] 'image_model_name'", [], None),
        (None, None, None, "[red]Error loading config for m:[/red] [Errno 2]", [], None),
        # Archive step: a missing test archive leaves no half entry.
        (TEXT, None, False, "[red]Error loading embeddings for m:[/red] [Errno 2]", [], None),
        # Text step.
        (TEXT, text_arrays(roles=False), None, "[red]Error processing text embeddings for m:[/red] ", [], set()),
        (TEXT, text_arrays(), image_arrays(), "[red]Error processing text embeddings for m:[/red] ", ["txt"], set()),
        # Image step.
        (TEXT, image_arrays(roles=False), None, "[red]Error processing image embeddings for m:[/red] ", ["img"], set()),
        (TEXT, image_arrays(), text_arrays(), "[red]Error processing image embeddings for m:[/red] ", ["img"], set()),
        # Only the training archive decides the modalities.
        (TEXT, text_arrays(), {**text_arrays(), **image_arrays()}, None, ["txt"], {"text"}),
        # A null image model name: no image modality, nothing handed to the constructor.
        ({"text_model_name": "txt", "image_model_name": None}, None, None, None, ["txt"], {"text"}),
    ],
    ids=["no-image-key", "no-config", "no-test-archive", "no-text-roles", "no-test-text", "no-image-roles",
         "no-test-image", "test-only-image", "null-image-model"],
)
def test_failing_steps_leave_what_loaded(tmp_path, handler, constructor, progress, lines,
                                         config, train, test, line, models, modalities):
    path = write_recipe(
        tmp_path, "r", config=config, train=train if train is not None else {**text_arrays(), **image_arrays()},
        test=None if test is False else (test if test is not None else {**text_arrays(), **image_arrays()}),
    )
    handler.init_models({"m": path})
    assert constructor.names == models
    assert len(red(lines)) == (0 if line is None else 1)
    if line is not None:
        assert red(lines)[0].startswith(line)
    if modalities is None:
        assert "m" not in handler.train_test_embeddings
    else:
        assert set(handler.train_test_embeddings["m"]) == modalities
    # A served model gets its model-map entry and prefix only with a model loaded for it.
    expected_entry = {"text": "txt", "image": (config or {}).get("image_model_name")} if models else None
    assert handler.vllm_to_embedding_model_map.get("m") == expected_entry
    assert ("m" in handler.text_prefixes) == bool(models)
    advanced = 0 if modalities is None else 1
    assert progress[0].completed == advanced


def test_model_that_fails_to_load_is_reported(tmp_path, handler, constructor, lines, capsys):
    constructor.fail = {"txt"}
    handler.init_models({"m": recipe(tmp_path, "a", train=text_arrays())})
    assert red(lines) == ["[red]Error processing text embeddings for m:[/red] no model at txt"]
    assert "OSError" in capsys.readouterr().err
    assert handler.embedding_models == {} and handler.vllm_to_embedding_model_map == {}
    assert set(handler.train_test_embeddings["m"]) == set()


def test_archives_holding_pickles_are_not_unpickled(tmp_path, handler, lines):
    path = recipe(tmp_path, "a", train={"text_embeddings": np.array([{"code": "run me"}], dtype=object),
                                        "text_roles": np.array([1])})
    handler.init_models({"m": path})
    assert red(lines)[0].startswith("[red]Error processing text embeddings for m:[/red] Object arrays cannot be loaded")
    assert "text" not in handler.train_test_embeddings["m"]


def test_broken_recipe_among_good_ones(tmp_path, handler, progress, lines):
    good = recipe(tmp_path, "a")
    broken = write_recipe(tmp_path, "b", raw_config=b"{not json")
    third = recipe(tmp_path, "c")
    handler.init_models({"one": good, "[/two]": broken, "three": third})
    assert list(handler.vllm_to_embedding_model_map) == ["one", "three"]
    assert list(handler.train_test_embeddings) == ["one", "three"]
    assert red(lines)[0].startswith("[red]Error loading config for \\[/two]:[/red] Expecting property name")
    assert (progress[0].total, progress[0].completed) == (3, 2)


@pytest.mark.parametrize("recipe_paths", [{"m": None}, ["m"]], ids=["directory-none", "list"])
def test_error_outside_the_steps_installs_nothing(tmp_path, handler, progress, lines, recipe_paths):
    handler.init_models({"kept": recipe(tmp_path, "a")})
    before = (handler.embedding_models, handler.train_test_embeddings, handler.vllm_to_embedding_model_map,
              handler.text_prefixes)
    handler.add_embedding("kept", "text", [1.0])
    indices = handler.embedding_indices
    handler.init_models(recipe_paths)
    assert red(lines)[-1].startswith("[red]Error initializing models:[/red] ")
    assert (handler.embedding_models, handler.train_test_embeddings, handler.vllm_to_embedding_model_map,
            handler.text_prefixes) == before
    assert handler.embedding_indices is indices
    assert progress[-1].exited


def test_second_call_replaces_the_first(tmp_path, handler, constructor):
    handler.init_models({"m": recipe(tmp_path, "a")})
    first_models = handler.embedding_models
    for _ in range(3):
        handler.add_embedding("m", "text", [0.0])
    handler.init_models({"n": recipe(tmp_path, "b", config={"text_model_name": "other", "image_model_name": None})})
    assert handler.embedding_models is not first_models and list(handler.embedding_models) == ["other"]
    assert list(handler.vllm_to_embedding_model_map) == ["n"] and list(handler.train_test_embeddings) == ["n"]
    assert handler.embedding_indices == {}
    handler.add_embedding("m", "text", [1.0])
    assert handler.embedding_indices["m"]["text"] == 1
    assert handler.live_embeddings["m"]["text"]["live"] == [[0.0]] * 3 + [[1.0]]


def test_maps_are_installed_under_the_store_lock(tmp_path, handler):
    path = recipe(tmp_path, "a")
    handler.embedding_lock.acquire()
    worker = threading.Thread(target=handler.init_models, args=({"m": path},))
    worker.start()
    worker.join(0.5)
    try:
        assert worker.is_alive() and handler.vllm_to_embedding_model_map == {}
    finally:
        handler.embedding_lock.release()
    worker.join(10)
    assert handler.vllm_to_embedding_model_map == {"m": {"text": "txt", "image": "img"}}


# ---------------------------------------------------------------------------
# Module load, in fresh interpreters


def fake_server_package(root, module_path, body="class ChatCompletionRequest:\n    pass\n"):
    parts = module_path.split(".")
    directory = root
    for part in parts[:-1]:
        directory = directory / part
        directory.mkdir(exist_ok=True)
        (directory / "__init__.py").touch()
    (directory / f"{parts[-1]}.py").write_text(body)


@pytest.mark.parametrize(
    "installed, expected",
    [
        (None, "quorvel_sdk.dto.chat_completion"),
        ("vllm.entrypoints.openai.protocol", "vllm.entrypoints.openai.protocol"),
        ("vllm.entrypoints.openai.chat_completion.protocol", "vllm.entrypoints.openai.chat_completion.protocol"),
    ],
    ids=["stand-in", "server-older-path", "server-newer-path"],
)
def test_chat_request_type_comes_from_the_server_when_installed(tmp_path, installed, expected):
    if installed:
        fake_server_package(tmp_path, installed)
    result = run_python(FAST_IMPORTS + """
from quorvel_sdk.fast.deployment.ood import interceptor
print(interceptor.ChatCompletionRequest.__module__)
""", tmp_path, extra_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_server_package_that_fails_to_import_fails_the_load(tmp_path):
    fake_server_package(tmp_path, "vllm.entrypoints.openai.protocol", body="import a_missing_dependency\n")
    result = run_python(FAST_IMPORTS + "from quorvel_sdk.fast.deployment.ood import interceptor\n", tmp_path,
                        extra_path=tmp_path)
    assert result.returncode != 0 and "a_missing_dependency" in result.stderr


def test_first_requests_of_the_process_from_many_threads_all_get_through(tmp_path):
    # The first put of the process prepares the request path's queue handling.
    # Here that preparation yields the interpreter to the other request threads
    # halfway (a queue built off the main thread sleeps once), so they arrive
    # while it is under way; they must wait without holding up the first one.
    result = run_python(FAST_IMPORTS + """
import queue, threading, time
from quorvel_sdk.fast.deployment.ood import interceptor

handler = interceptor.ShiftDetectionRequestHandler()
standard_init = queue.Queue._init

def init_that_yields(self, maxsize):
    if threading.current_thread() is not threading.main_thread():
        time.sleep(0.2)
    standard_init(self, maxsize)

queue.Queue._init = init_that_yields
barrier = threading.Barrier(4)

def first_request(index):
    barrier.wait()
    handler.add_live_message({"n": index})

threads = [threading.Thread(target=first_request, args=(i,), daemon=True) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(10)
print(sorted(message["n"] for message in handler.live_messages_queue.queue))
""", tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[0, 1, 2, 3]"


def test_configuration_is_read_as_utf8_whatever_the_locale(tmp_path):
    path = write_recipe(tmp_path, "r", raw_config='{"embeddings": {"text_model_name": "txt", '
                        '"image_model_name": null, "text_prefix": "requête : "}}'.encode(),
                        train=text_arrays(), test=text_arrays())
    result = run_python(FAST_IMPORTS + f"""
import locale
from quorvel_sdk.fast.deployment.ood import interceptor
interceptor.SentenceTransformer = lambda name, backend: name
handler = interceptor.ShiftDetectionRequestHandler()
handler.init_models({{"m": {str(path)!r}}})
print(locale.getpreferredencoding(False), ascii(handler.text_prefixes))
""", tmp_path, env={"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"})
    assert result.returncode == 0, result.stderr
    assert "UTF" not in result.stdout.split()[0]  # the default text encoding could not read the file
    assert "{'m': 'requ\\xeate : '}" in result.stdout


@pytest.mark.parametrize("waited", [True, False], ids=["stopped", "ended"])
@pytest.mark.parametrize("state", ["polling", "embedding", "storing", "reporting"])
def test_interpreter_exits_cleanly_with_a_live_worker(tmp_path, state, waited):
    # The process exits while the worker waits for a message, is in a model's
    # encode, in a store's console line, or in the console line of a failed
    # encode. At exit the worker is asked to stop after the message in hand and
    # waited for ("stopped"): the next queued message is never taken. Without
    # the wait ("ended"), the worker wakes while the interpreter shuts down and
    # is ended where it stands, inside its native code. The message in hand holds
    # the last reference to a value whose finaliser runs Python code: released
    # on that way out, without the GIL, it would bring the process down.
    if SANITIZED and not waited:
        # pthread_exit unwinds past instrumented frames without clearing their
        # stack redzones; the sanitizer then reports them as an overflow.
        pytest.skip("the sanitizer misreports a stack that the thread's end unwinds")
    result = run_python(FAST_IMPORTS + f"""
import time
from quorvel_sdk.fast.deployment.ood import interceptor

class Model:
    def encode(self, text):
        print("encoding", text, flush=True)
        if {state!r} == "embedding":
            time.sleep(0.5)
        if {state!r} == "reporting":
            raise ValueError("no vector")
        return [0.0]

class Finaliser:
    def __del__(self):
        print("finalised", flush=True)

def slow_print(line):
    time.sleep(0.5)

interceptor.print = slow_print if {state!r} in ("storing", "reporting") else (lambda line: None)
if not {waited!r}:
    interceptor.WORKER_EXIT_WAIT_SECONDS = 0.0

# An object dropped while the interpreter shuts down, whose finaliser waits
# long enough for the worker to wake meanwhile. It lives in a module of its
# own: __main__ stays alive through the handler's models.
delay = types.ModuleType("shutdown_delay")
exec("import time\\nclass Slow:\\n    def __del__(self, sleep=time.sleep):\\n        sleep(1.5)\\nkeeper = Slow()\\n",
     delay.__dict__)
sys.modules["shutdown_delay"] = delay
del delay

handler = interceptor.quorvel_shift_detection_handler
handler.vllm_to_embedding_model_map = {{"m": {{"text": "t", "image": None}}}}
handler.embedding_models = {{"t": Model()}}
messages = [] if {state!r} == "polling" else [{{"content": "hi", "held": Finaliser()}}, {{"content": "later"}}]
handler.handle_chat_completion_request(interceptor.ChatCompletionRequest(model="m", messages=messages))
del messages
time.sleep(0.3)
assert handler.embedding_thread.is_alive()
print("leaving", flush=True)
""", tmp_path)
    assert result.returncode == 0, result.stderr
    busy = state != "polling"
    assert result.stdout.split("\n")[:-1] == (
        ["encoding query: hi"] * busy + ["leaving"] + ["finalised"] * (busy and waited))
