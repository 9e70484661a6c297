"""Shift-detection handler at interpreter exit: the exit hook's wait for the
workers, and the queue it leaves behind. Each case runs in a child interpreter."""

import pytest

from interrupts import interrupted
from sanitizer import SANITIZED
from shift_fixtures import FAST_IMPORTS, run_python

ENDED_SKIP = "the sanitizer misreports a stack that the thread's end unwinds"


def exiting_while_busy(setup="", encode_seconds=0.5):
    """A child that exits with status 3 while its worker is inside a slow
    model's encode of "hi", with "later" queued behind it. The worker prints
    "encoded query: hi" once it finished that message; "encoding query: later"
    would mean that it took another after the exit began. `setup` runs before
    the first request."""
    return FAST_IMPORTS + f"""
import atexit, threading, time
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
handler = interceptor.quorvel_shift_detection_handler
encoding = threading.Event()

class Model:
    def encode(self, text):
        print("encoding", text, flush=True)
        encoding.set()
        time.sleep({encode_seconds})
        print("encoded", text, flush=True)
        return [0.0]

handler.vllm_to_embedding_model_map = {{"m": {{"text": "t", "image": None}}}}
handler.embedding_models = {{"t": Model()}}
{setup}
handler.handle_chat_completion_request(interceptor.ChatCompletionRequest(
    model="m", messages=[{{"content": "hi"}}, {{"content": "later"}}]))
encoding.wait(60)
print("exiting", flush=True)
sys.exit(3)
"""


@pytest.mark.parametrize(
    "wait, waited",
    [("float('inf')", True), ("1e10", True), ("10**400", True), ("float('nan')", True), ("-1.0", False)],
    ids=["infinite", "beyond-the-join-limit", "beyond-any-float", "nan-is-the-default", "negative-is-none"],
)
def test_exit_wait_of_any_value_waits_as_far_as_a_join_can(tmp_path, wait, waited):
    # A thread join refuses timeouts beyond threading.TIMEOUT_MAX; such a wait
    # must still wait (the join's longest), not fall through to no wait at all.
    if SANITIZED and not waited:
        pytest.skip(ENDED_SKIP)
    result = run_python(exiting_while_busy(f"interceptor.WORKER_EXIT_WAIT_SECONDS = {wait}"), tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == ["encoding query: hi", "exiting"] + ["encoded query: hi"] * waited


def test_ctrl_c_during_the_exit_wait_does_not_cut_it_short():
    # SIGINT arrives a second into the exit, while the worker is still in its
    # encode: the wait goes on until the worker finished its message (the
    # interrupt is reported as Python reports one in any exit hook), and the
    # process exits with its own status.
    code = exiting_while_busy("interceptor.WORKER_EXIT_WAIT_SECONDS = 60.0", encode_seconds=4)
    status, output, errors = interrupted(code, after=1.0)
    assert status == 3, errors
    assert output.splitlines() == ["encoding query: hi", "exiting", "encoded query: hi"]
    assert "KeyboardInterrupt" in errors


# A host's own exit hook, registered before the handler's and so run after it,
# that flushes the queue: offers a late request when asked to, then joins the
# queue (on a helper thread, so that a join that never returns is told apart).
FLUSHING_HOST = """
def flush():
    if {late!r}:
        handler.handle_chat_completion_request(interceptor.ChatCompletionRequest(
            model="m", messages=[{{"content": "late"}}]))
    queue = handler.live_messages_queue
    joined = threading.Event()
    threading.Thread(target=lambda: (queue.join(), joined.set()), daemon=True).start()
    print("joined" if joined.wait(30) else f"join hangs: {{queue.unfinished_tasks}} unfinished", flush=True)

atexit.register(flush)
interceptor.WORKER_EXIT_WAIT_SECONDS = {wait}
"""


@pytest.mark.parametrize(
    "wait, late",
    [(5.0, False), (0.0, False), (5.0, True)],
    ids=["worker-stopped-in-the-wait", "worker-stopping-after-the-wait", "message-after-the-stop"],
)
def test_queue_join_returns_once_exit_has_begun(tmp_path, wait, late):
    # The hook's wake-up item and the messages still queued are never embedded;
    # they are marked done all the same. A worker still busy after the wait
    # does so once it finished its message, and a message offered after the
    # workers stopped is not queued.
    if SANITIZED and not wait:
        pytest.skip(ENDED_SKIP)  # the worker may be ended on its way out
    result = run_python(exiting_while_busy(FLUSHING_HOST.format(late=late, wait=wait)), tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == ["encoding query: hi", "exiting", "encoded query: hi", "joined"]
