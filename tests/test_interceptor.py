"""Shift-detection handler: live-embedding rings, request intake, worker start and the live worker."""

import io
import queue
import threading
import time
import types

import numpy as np
import pytest
from rich.console import Console

from quorvel_sdk.fast.deployment.ood import interceptor
from quorvel_sdk.fast.deployment.ood.interceptor import ShiftDetectionRequestHandler
from shift_fixtures import (
    AliveThread,
    CountingQueue,
    ImageModel,
    TextModel,
    bomb_png,
    data_url,
    eventually,
    handler,  # noqa: F401 (fixture)
    handler_class,  # noqa: F401 (fixture)
    image_bytes,
    lines,  # noqa: F401 (fixture)
    run_threads,
    thread_exits_quietly,
    wait_drained,
)

Request = interceptor.ChatCompletionRequest


@pytest.fixture
def served(handler):
    """A handler serving "m" with a text and an image model, as init_models would leave it."""
    handler.vllm_to_embedding_model_map = {"m": {"text": "txt", "image": "img"}}
    handler.text_prefixes = {"m": "query: "}
    handler.text_model = TextModel()
    handler.image_model = ImageModel()
    handler.embedding_models = {"txt": handler.text_model, "img": handler.image_model}
    return handler


def rendered(line):
    console = Console(file=io.StringIO(), width=500)
    console.print(line)
    return console.file.getvalue().rstrip("\n")


def send(handler, *messages, model="m"):
    handler.handle_chat_completion_request(Request(model=model, messages=list(messages)))
    wait_drained(handler)


# ---------------------------------------------------------------------------
# Module load and the live-embedding store


def test_module_creates_one_idle_handler():
    created = interceptor.quorvel_shift_detection_handler
    assert isinstance(created, ShiftDetectionRequestHandler)
    for attribute in ("embedding_models", "train_test_embeddings", "live_embeddings", "embedding_indices",
                      "vllm_to_embedding_model_map", "text_prefixes"):
        assert getattr(created, attribute) == {}
    assert created.MAX_EMBEDDINGS == 1000
    assert isinstance(created.live_messages_queue, queue.Queue)
    assert created.live_messages_queue.maxsize == 16 and created.live_messages_queue.empty()
    assert created.embedding_thread is None
    assert not [t for t in threading.enumerate() if t.name == "shift-detection-worker"]


@pytest.mark.parametrize("stores", [1, 1000, 1001, 2000, 2001])
def test_ring_fills_then_overwrites_the_oldest_slot(handler, lines, stores):
    for n in range(stores):
        handler.add_embedding("m", "text", np.array([float(n)]))
    ring = handler.live_embeddings["m"]["text"]["live"]
    kept = min(stores, 1000)
    assert len(ring) == kept
    assert handler.embedding_indices["m"] == {"text": stores % 1000, "image": 0}
    assert ring[(stores - 1) % 1000] == [float(stores - 1)]
    # Every slot holds the newest store that went to it.
    assert [vector[0] for vector in ring] == [float(n + 1000 * ((stores - 1 - n) // 1000)) for n in range(kept)]

    yellow = [line for line in lines if line.startswith("[yellow]")]
    assert len(yellow) == stores - kept
    if yellow:
        assert yellow[-1] == (f"[yellow]Round-robin replacement for text embedding at index {(stores - 1) % 1000}"
                              " for model m.[/yellow]")
        assert lines[-2] == yellow[-1]
    assert lines[-1] == f"[green]Model: m | Text: {kept} embeddings | Image: 0 embeddings[/green]"
    assert len(lines) == stores + len(yellow)


def test_first_image_store_makes_both_rings(handler, lines):
    handler.add_embedding("m", "image", np.array([0.5, 1.5], dtype=np.float32))
    assert handler.live_embeddings == {"m": {"text": {"live": []}, "image": {"live": [[0.5, 1.5]]}}}
    assert handler.embedding_indices == {"m": {"text": 0, "image": 1}}
    assert lines == ["[green]Model: m | Text: 0 embeddings | Image: 1 embeddings[/green]"]


def test_rings_of_models_and_modalities_are_independent(handler, lines):
    handler.MAX_EMBEDDINGS = 2
    for n in range(3):
        handler.add_embedding("a", "text", [n])
    handler.add_embedding("a", "image", [9])
    handler.add_embedding(None, "text", [7])
    assert handler.live_embeddings["a"] == {"text": {"live": [[2], [1]]}, "image": {"live": [[9]]}}
    assert handler.live_embeddings[None]["text"]["live"] == [[7]]
    assert handler.embedding_indices == {"a": {"text": 1, "image": 1}, None: {"text": 1, "image": 0}}
    assert lines[-2] == "[green]Model: a | Text: 2 embeddings | Image: 1 embeddings[/green]"
    assert lines[-1] == "[green]Model: None | Text: 1 embeddings | Image: 0 embeddings[/green]"


def test_vectors_are_stored_as_plain_lists_and_lists_as_given(handler, lines):
    given = [1, 2]
    handler.add_embedding("m", "text", np.array([0.25, 0.5], dtype=np.float32))
    handler.add_embedding("m", "text", given)
    ring = handler.live_embeddings["m"]["text"]["live"]
    assert ring[0] == [0.25, 0.5] and type(ring[0]) is list and type(ring[0][0]) is float
    assert ring[1] is given


def test_unknown_modality_stores_nothing_and_frees_the_lock(handler, lines):
    with pytest.raises(KeyError):
        handler.add_embedding("m", "audio", [1])
    assert handler.live_embeddings == {"m": {"text": {"live": []}, "image": {"live": []}}}
    assert lines == []
    assert not handler.embedding_lock.locked()
    handler.add_embedding("m", "text", [1])
    assert handler.live_embeddings["m"]["text"]["live"] == [[1]]


def test_capacity_is_read_at_every_store(handler, lines):
    handler.MAX_EMBEDDINGS = 2
    for n in range(3):
        handler.add_embedding("m", "text", [n])
    handler.MAX_EMBEDDINGS = 4
    for n in range(3, 6):
        handler.add_embedding("m", "text", [n])
    # The index went on counting: stores 3 and 4 append, store 5 overwrites slot 3.
    assert handler.live_embeddings["m"]["text"]["live"] == [[2], [1], [3], [5]]
    assert handler.embedding_indices["m"]["text"] == 0


def test_console_lines_show_outside_names_as_they_are(handler, lines):
    handler.MAX_EMBEDDINGS = 1
    handler.add_embedding("[/x]", "text", [1])
    handler.add_embedding("[/x]", "text", [2])
    assert [rendered(line) for line in lines] == [
        "Model: [/x] | Text: 1 embeddings | Image: 0 embeddings",
        "Round-robin replacement for text embedding at index 0 for model [/x].",
        "Model: [/x] | Text: 1 embeddings | Image: 0 embeddings",
    ]


# ---------------------------------------------------------------------------
# Request intake and worker start


class RecordingStarts(ShiftDetectionRequestHandler):
    def __init__(self):
        super().__init__()
        self.starts = 0

    def start_live_embedding_worker(self):
        self.starts += 1


def queued(handler):
    return list(handler.live_messages_queue.queue)


def test_request_tags_its_own_messages_and_queues_them_in_order(handler, lines):
    handler.embedding_thread = AliveThread()
    messages = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi", "model": "old"},
                {"role": "assistant", "content": "hello"}]
    handler.handle_chat_completion_request(Request(model="m", messages=messages))
    assert all(message["model"] == "m" for message in messages)
    assert [id(message) for message in queued(handler)] == [id(message) for message in messages]
    assert lines == []


def test_request_starts_a_worker_also_without_messages(handler):
    handler.handle_chat_completion_request(Request(model="m", messages=[]))
    worker = handler.embedding_thread
    assert worker.is_alive() and worker.daemon
    handler.handle_chat_completion_request(Request(model="m", messages=[]))
    assert handler.embedding_thread is worker


def test_full_queue_drops_each_further_message_without_waiting(capsys, lines):
    handler = RecordingStarts()
    for n in range(16):
        handler.add_live_message({"n": n})
    # A put that waited would never return here: nothing takes from the queue.
    handler.handle_chat_completion_request(Request(model="m", messages=[{"n": 16}, {"n": 17}, {"n": 18}]))
    assert [message["n"] for message in queued(handler)] == list(range(16))
    assert lines == ["[red]Live messages queue is full. Dropping message.[/red]"] * 3
    assert handler.starts == 1
    assert capsys.readouterr().err == ""


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "messages, queued_count, error",
    [
        ([{"a": 1}, DictSubclass(b=2), {"c": 3}], 1, "TypeError"),
        (None, 0, "TypeError"),
        ([{"a": 1}, ["not", "a", "mapping"]], 1, "TypeError"),
    ],
    ids=["dict-subclass", "messages-none", "list-message"],
)
def test_failing_request_is_reported_and_starts_no_worker(capsys, lines, messages, queued_count, error):
    handler = RecordingStarts()
    handler.handle_chat_completion_request(Request(model="m", messages=messages))
    assert len(queued(handler)) == queued_count
    assert len(lines) == 1 and lines[0].startswith("[red]Error handling chat completion request:[/red] ")
    assert handler.starts == 0
    assert error in capsys.readouterr().err
    if isinstance(messages, list) and isinstance(messages[1], dict):
        assert messages[1]["model"] == "m" and "model" not in messages[2]


def test_request_without_model_is_reported(lines):
    handler = RecordingStarts()
    handler.handle_chat_completion_request(types.SimpleNamespace(messages=[{"a": 1}]))
    assert lines[0].startswith("[red]Error handling chat completion request:[/red] ")
    assert "model" in lines[0] and queued(handler) == []


def test_queued_message_wakes_a_waiting_consumer(handler):
    taken = []
    consumer = threading.Thread(target=lambda: taken.append(handler.live_messages_queue.get()))
    consumer.start()
    eventually(lambda: handler.live_messages_queue.not_empty._waiters)
    message = {"content": "wake up"}
    handler.add_live_message(message)
    consumer.join(10)
    assert taken == [message]
    assert handler.live_messages_queue.unfinished_tasks == 1


class OwnQueue(queue.Queue):
    def put_nowait(self, item):
        self.offered = item
        super().put_nowait(item)


def test_a_queue_of_another_kind_is_asked_through_its_own_put(handler, monkeypatch, lines):
    handler.live_messages_queue = OwnQueue(1)
    handler.add_live_message({"n": 1})
    handler.add_live_message({"n": 2})
    assert handler.live_messages_queue.offered == {"n": 2} and queued(handler) == [{"n": 1}]
    assert lines == ["[red]Live messages queue is full. Dropping message.[/red]"]

    offered = []
    monkeypatch.setattr(queue.Queue, "put_nowait", lambda self, item: offered.append(item))
    handler.live_messages_queue = queue.Queue(16)
    handler.add_live_message({"n": 3})
    assert offered == [{"n": 3}] and queued(handler) == []


def test_failed_put_leaves_the_queue_unlocked(handler, lines, capsys):
    handler.live_messages_queue.maxsize = "sixteen"
    handler.add_live_message({"n": 1})
    assert lines[0].startswith("[red]Error adding live message:[/red] ")
    assert not handler.live_messages_queue.mutex.locked()
    assert "TypeError" in capsys.readouterr().err


@pytest.mark.parametrize("message", [None, [], DictSubclass()])
def test_add_live_message_takes_exactly_a_dict(handler, message):
    with pytest.raises(TypeError, match="message"):
        handler.add_live_message(message)
    assert queued(handler) == []


def test_worker_that_ended_is_replaced_by_the_next_request(served, lines):
    served.text_model.encode = lambda text: (_ for _ in ()).throw(SystemExit)
    with thread_exits_quietly():
        send(served, {"content": "ends the worker"})
        first = served.embedding_thread
        first.join(5)
    assert not first.is_alive()
    served.embedding_models["txt"] = TextModel()
    send(served, {"content": "hello"})
    assert served.embedding_thread is not first and served.embedding_thread.is_alive()
    assert served.live_embeddings["m"]["text"]["live"] == [[12.0, ord("q")]]


def test_overlapping_requests_start_one_worker(handler, monkeypatch):
    started = []

    class SlowStartThread(threading.Thread):
        def start(self):
            started.append(self)
            threading.Event().wait(0.05)  # widen the window between check and start
            super().start()

    monkeypatch.setattr(interceptor, "threading", types.SimpleNamespace(Thread=SlowStartThread, Lock=threading.Lock))
    run_threads(8, lambda _: handler.handle_chat_completion_request(Request(model="m", messages=[])))
    assert len(started) == 1 and handler.embedding_thread is started[0]


def test_failed_worker_start_is_reported_and_retried(handler, lines, capsys, monkeypatch):
    class RefusedThread(threading.Thread):
        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(interceptor, "threading", types.SimpleNamespace(Thread=RefusedThread, Lock=threading.Lock))
    handler.start_live_embedding_worker()
    refused = handler.embedding_thread
    assert isinstance(refused, RefusedThread) and not refused.is_alive()
    assert lines == ["[red]Error starting live embedding worker:[/red] can't start new thread"]
    assert "RuntimeError" in capsys.readouterr().err
    monkeypatch.setattr(interceptor, "threading", threading)
    handler.start_live_embedding_worker()
    assert handler.embedding_thread is not refused and handler.embedding_thread.is_alive()


# ---------------------------------------------------------------------------
# The live worker


def test_text_content_and_parts_are_embedded_in_order(served, lines):
    png = image_bytes("PNG", size=(4, 3), value=100)
    send(served, {"role": "user", "content": "hello"},
         {"role": "user", "content": [
             {"type": "text", "text": "part"},
             {"type": "image_url", "image_url": {"url": data_url(png)}},
             {"type": "image_url", "image_url": {"url": "https://example.invalid/cat.png"}},
             {"type": "input_audio", "input_audio": {}},
             {"type": "text"},
         ]},
         {"role": "user", "content": ""},
         {"role": "user", "content": None})
    assert served.text_model.inputs == ["query: hello", "query: part", "query: ", "query: "]
    assert served.live_embeddings["m"]["text"]["live"] == [[12.0, ord("q")], [11.0, ord("q")], [7.0, ord("q")],
                                                           [7.0, ord("q")]]
    assert served.live_embeddings["m"]["image"]["live"] == [[4.0, 3.0, 100.0]]
    assert not [line for line in lines if not line.startswith("[green]")]


def test_text_prefix_is_the_served_models_own(served, lines):
    served.text_prefixes = {"m": "passage: "}
    send(served, {"content": "a"})
    served.text_prefixes = {}
    send(served, {"content": "b"})
    assert served.text_model.inputs == ["passage: a", "query: b"]


def test_without_configured_models_every_message_is_consumed_silently(handler, lines):
    handler.live_messages_queue = CountingQueue()
    send(handler, {"content": "a"}, {"content": [{"type": "text", "text": "b"}]}, model="any")
    assert handler.live_messages_queue.done_calls == 2
    assert lines == [] and handler.live_embeddings == {}
    # Idle polls that time out print nothing and mark nothing done.
    time.sleep(2.2)
    assert handler.live_messages_queue.done_calls == 2 and lines == []
    assert handler.embedding_thread.is_alive()


def test_unserved_model_is_skipped_once_per_message(served, lines):
    send(served, {"content": "a"}, {"content": "b"}, model="[/other]")
    assert lines == ["[yellow]Shift detection skipped for model \\[/other][/yellow]"] * 2
    assert rendered(lines[0]) == "Shift detection skipped for model [/other]"
    assert served.text_model.inputs == []


def test_models_that_did_not_load_are_named(served, lines):
    served.embedding_models = {"other": TextModel()}
    send(served, {"content": "a"}, {"content": [{"type": "text", "text": "b"},
                                                  {"type": "image_url", "image_url": {"url": data_url(image_bytes())}}]})
    assert lines == [
        "[red]Text embedding model txt not found in self.embedding_models[/red]",
        "[red]Available models: dict_keys(['other'])[/red]",
        "[red]Text embedding model txt not found in self.embedding_models[/red]",
        "[red]Image embedding model img not found in self.embedding_models[/red]",
    ]
    assert rendered(lines[1]) == "Available models: dict_keys(['other'])"


def test_a_null_image_model_means_no_image_modality(served, lines):
    # The first entry's image model is not borrowed for a model configured without one.
    served.vllm_to_embedding_model_map = {"m": {"text": "txt", "image": "img"}, "n": {"text": "txt", "image": None}}
    send(served, {"content": [{"type": "image_url", "image_url": {"url": data_url(image_bytes())}}]}, model="n")
    assert served.image_model.formats == [] and lines == []


@pytest.mark.parametrize(
    "content, line",
    [
        ("boom", "[red]Error computing text embedding:[/red] cannot embed 'query: boom'"),
        ([{"type": "text", "text": "boom"}, {"type": "text", "text": "next"}],
         "[red]Error computing text embedding in list:[/red] cannot embed 'query: boom'"),
        ([{"type": "image_url", "image_url": {"url": "data:image/png;base64"}}, {"type": "text", "text": "next"}],
         "[red]Error processing image:[/red] inline image address has no comma"),
        ([{"type": "image_url", "image_url": {"url": "data:image/png;base64,abc"}}, {"type": "text", "text": "next"}],
         "[red]Error processing image:[/red] Incorrect padding"),
        ([{"type": "image_url", "image_url": {"url": data_url(b"not an image")}}, {"type": "text", "text": "next"}],
         "[red]Error processing image:[/red] cannot identify image file"),
        ([{"type": "image_url", "image_url": {"url": data_url(image_bytes("BMP"), "image/bmp")}},
          {"type": "text", "text": "next"}],
         "[red]Error processing image:[/red] cannot identify image file"),
        ([{"type": "image_url", "image_url": {"url": data_url(bomb_png())}}, {"type": "text", "text": "next"}],
         "[red]Error processing image:[/red] Image size (900000000 pixels) exceeds limit"),
        (["not a part", {"type": "text", "text": "never"}], "[red]Error processing live message:[/red] "),
        ([{"type": "image_url", "image_url": "data:image/png;base64,AAAA"}, {"type": "text", "text": "never"}],
         "[red]Error processing live message:[/red] "),
        ([{"type": "image_url", "image_url": {"url": b"data:image"}}, {"type": "text", "text": "never"}],
         "[red]Error processing live message:[/red] an image address must be text, not bytes"),
    ],
    ids=["text", "text-part", "no-comma", "bad-base64", "not-an-image", "bmp", "bomb", "part-not-a-mapping",
         "image-url-not-a-mapping", "url-not-text"],
)
def test_worker_reports_each_failure_and_goes_on(served, lines, capsys, content, line):
    served.live_messages_queue = CountingQueue()
    served.text_model.fail_on = "query: boom"
    send(served, {"content": content}, {"content": "after"})
    errors = [entry for entry in lines if entry.startswith("[red]")]
    assert len(errors) == 1 and errors[0].startswith(line)
    assert "Error" in capsys.readouterr().err  # the traceback print
    assert served.live_messages_queue.done_calls == 2
    embedded = served.text_model.inputs
    assert embedded[-1] == "query: after"
    assert ("query: next" in embedded) == ("next" in str(content))
    assert "query: never" not in embedded
    assert served.embedding_thread.is_alive()


def test_image_encode_failure_is_reported(served, lines):
    served.image_model.error = RuntimeError("[bold]no GPU")
    send(served, {"content": [{"type": "image_url", "image_url": {"url": data_url(image_bytes("JPEG"), "image/jpeg")}},
                              {"type": "text", "text": "next"}]})
    assert lines[0] == "[red]Error computing image embedding:[/red] \\[bold]no GPU"
    assert served.image_model.formats == ["JPEG"] and served.text_model.inputs == ["query: next"]


@pytest.mark.parametrize("image_format", ["PNG", "JPEG", "WEBP", "GIF"])
def test_allowed_image_formats_are_embedded(served, lines, image_format):
    send(served, {"content": [{"type": "image_url", "image_url": {"url": data_url(image_bytes(image_format))}}]})
    assert served.image_model.formats == [image_format]
    assert len(served.live_embeddings["m"]["image"]["live"]) == 1


def test_oversized_image_address_is_refused_before_decoding(served, lines, monkeypatch):
    decoded = []
    monkeypatch.setattr(interceptor, "base64", types.SimpleNamespace(b64decode=lambda data: decoded.append(data)))
    url = "data:image/png;base64," + "A" * (interceptor.MAX_IMAGE_DATA_URL_LENGTH - 21)
    send(served, {"content": [{"type": "image_url", "image_url": {"url": url}}]})
    assert lines[0].startswith("[red]Error processing image:[/red] inline image address of "
                               f"{interceptor.MAX_IMAGE_DATA_URL_LENGTH + 1} characters exceeds the limit")
    assert decoded == []


def test_queue_failures_are_reported_and_every_taken_message_is_marked_done(served, lines):
    counting = CountingQueue()
    counting.get_errors = [RuntimeError("queue broke")]
    served.live_messages_queue = counting
    served.handle_chat_completion_request(Request(model="m", messages=[{"content": "a"}]))
    wait_drained(served)
    assert lines[0] == "[red]Error getting message from queue:[/red] queue broke"
    assert counting.done_calls == 1 and served.text_model.inputs == ["query: a"]

    counting.task_done_error = RuntimeError("done broke")
    send(served, {"content": "b"}, {"content": "c"})
    # The line follows the failed mark, so it may come just after the queue is drained.
    eventually(lambda: len([line for line in lines if "done broke" in line]) == 2)
    assert [line for line in lines if "done broke" in line] == ["[red]Error marking task as done:[/red] done broke"] * 2
    assert counting.done_calls == 3 and served.embedding_thread.is_alive()


def test_queue_that_keeps_failing_is_polled_once_a_second(handler, lines, capsys):
    class BrokenQueue:
        def get(self, block=True, timeout=None):
            raise RuntimeError("queue broke")

    handler.start_live_embedding_worker()
    handler.live_messages_queue = BrokenQueue()
    time.sleep(2.5)
    # Without a pause after a failed poll this would be thousands of lines.
    assert 1 <= len([line for line in lines if "queue broke" in line]) <= 4


def test_reports_survive_markup_in_names_and_errors(served, capsys):
    # The real console: unescaped, these lines would be markup errors of their own.
    served.vllm_to_embedding_model_map["[/x]"] = {"text": "txt", "image": None}
    served.text_model.fail_on = "query: [/bad]"
    send(served, {"content": "[/bad]"}, {"content": "fine"}, model="[/x]")
    send(served, {"content": "ignored"}, model="[red]")
    out = capsys.readouterr().out
    assert "Error computing text embedding: cannot embed 'query: [/bad]'" in out
    assert "Model: [/x] | Text: 1 embeddings | Image: 0 embeddings" in out
    assert "Shift detection skipped for model [red]" in out
    assert served.embedding_thread.is_alive()


def test_report_that_cannot_print_does_not_end_the_worker(served, monkeypatch, capsys):
    def broken_print(line):
        raise ValueError("console gone")

    monkeypatch.setattr(interceptor, "print", broken_print)
    send(served, {"content": "a"}, {"content": "b"})
    assert served.embedding_thread.is_alive()
    assert served.text_model.inputs == ["query: a", "query: b"]
    assert "could not be reported" in capsys.readouterr().err
