"""Shift-detection handler at interpreter exit: the exit hook's wait for the
workers, and the queue it leaves behind. Each case runs in a child interpreter."""

import pytest

from interrupts import interrupted
from sanitizer import SANITIZED
from shift_fixtures import FAST_IMPORTS, run_python

ENDED_SKIP = "the sanitizer misreports a stack that the thread's end unwinds"


def exiting_while_busy(setup="", encode_seconds=0.5, raised_once_exiting=None):
    """A child that exits with status 3 while its worker is inside a slow
    model's encode of "hi", with "later" queued behind it. The worker prints
    "encoded query: hi" once it finished that message; "encoding query: later"
    would mean that it took another after the exit began. `setup` runs before
    the first request. With `raised_once_exiting` (an exception class's name)
    the model raises it, instead of returning, when exit has begun."""
    give_up = ""
    if raised_once_exiting:
        give_up = f"if exit_began.is_set(): raise {raised_once_exiting}('model gave up')"
    return FAST_IMPORTS + f"""
import atexit, sys, threading, time
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
handler = interceptor.quorvel_shift_detection_handler
encoding = threading.Event()
exit_began = threading.Event()

class Model:
    def encode(self, text):
        print("encoding", text, flush=True)
        encoding.set()
        time.sleep({encode_seconds})
        {give_up}
        print("encoded", text, flush=True)
        return [0.0]

handler.vllm_to_embedding_model_map = {{"m": {{"text": "t", "image": None}}}}
handler.embedding_models = {{"t": Model()}}
{setup}
handler.handle_chat_completion_request(interceptor.ChatCompletionRequest(
    model="m", messages=[{{"content": "hi"}}, {{"content": "later"}}]))
encoding.wait(60)
print("exiting", flush=True)
exit_began.set()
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


def test_a_worker_ended_after_the_wait_leaves_the_exit_status_alone(tmp_path, slow_exit_library):
    # The wait gives up after 0.5 s; the worker's encode returns a second later,
    # once the interpreter has finalised, and the interpreter ends the thread there.
    if SANITIZED:
        pytest.skip(ENDED_SKIP)
    setup = f"import ctypes; ctypes.CDLL({str(slow_exit_library)!r}); interceptor.WORKER_EXIT_WAIT_SECONDS = 0.5"
    result = run_python(exiting_while_busy(setup, encode_seconds=1.5), tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == ["encoding query: hi", "exiting"]


# Joins a queue on a helper thread, so that a join that never returns is told
# apart, and prints how it went.
REPORT_JOIN = """
def report_join(queue):
    joined = threading.Event()
    threading.Thread(target=lambda: (queue.join(), joined.set()), daemon=True).start()
    print("joined" if joined.wait(30) else f"join hangs: {queue.unfinished_tasks} unfinished", flush=True)
"""

# A host's own exit hook, registered before the handler's and so run after it,
# that flushes the queue: offers a late request when asked to, then joins it.
FLUSHING_HOST = REPORT_JOIN.replace("{", "{{").replace("}", "}}") + """
def flush():
    if {late!r}:
        handler.handle_chat_completion_request(interceptor.ChatCompletionRequest(
            model="m", messages=[{{"content": "late"}}]))
    report_join(handler.live_messages_queue)

atexit.register(flush)
interceptor.WORKER_EXIT_WAIT_SECONDS = {wait}
"""


def test_ctrl_c_during_the_exit_wait_leaves_every_queue_balanced():
    # The idle handler's worker leaves before its wake-up item comes (the wait
    # setting is read only once it has left), so the exit hook takes that item
    # itself, after waiting for the busy worker, during which SIGINT arrives.
    setup = REPORT_JOIN + """
idle = interceptor.ShiftDetectionRequestHandler()

class AfterTheIdleWorkerLeft:
    def __float__(self):
        idle.embedding_thread.join(30)
        return 60.0

interceptor.WORKER_EXIT_WAIT_SECONDS = AfterTheIdleWorkerLeft()
# Registered before the handler's own exit hook, so run after it.
atexit.register(lambda: [report_join(queue) for queue in (idle.live_messages_queue, handler.live_messages_queue)])
idle.start_live_embedding_worker()
"""
    status, output, errors = interrupted(exiting_while_busy(setup, encode_seconds=4), after=2.0)
    assert status == 3, errors
    assert output.splitlines() == ["encoding query: hi", "exiting", "encoded query: hi", "joined", "joined"]
    assert "KeyboardInterrupt" in errors


@pytest.mark.parametrize("signal_name, handler, raised", [
    ("SIGINT", "signal.default_int_handler", "KeyboardInterrupt"),
    ("SIGTERM", "lambda number, frame: sys.exit(143)", "SystemExit: 143"),
], ids=["ctrl-c", "sigterm-exits"])
def test_a_signal_while_the_exit_hook_drains_a_queue_leaves_it_balanced(tmp_path, signal_name, handler, raised):
    # The signal arrives while the hook marks an item it took done, or as the
    # last thing the drain does: the handler gets it only once the drain is
    # over (its exception reported as Python reports one in any exit hook),
    # and the host's handlers are in place again afterwards.
    code = FAST_IMPORTS + REPORT_JOIN + f"""
import atexit, os, queue, signal, threading
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
handler = {handler}
signal.signal(signal.{signal_name}, handler)
draining = threading.Event()

class SignalledQueue(queue.Queue):
    def task_done(self):
        if draining.is_set() and threading.current_thread() is threading.main_thread():
            draining.clear()
            os.kill(os.getpid(), signal.{signal_name})
        super().task_done()

idle = interceptor.ShiftDetectionRequestHandler()
idle.live_messages_queue = SignalledQueue()

class AfterTheIdleWorkerLeft:
    def __float__(self):
        idle.embedding_thread.join(30)
        for item in range(3):
            idle.live_messages_queue.put_nowait(item)
        draining.set()
        return 5.0

interceptor.WORKER_EXIT_WAIT_SECONDS = AfterTheIdleWorkerLeft()

def after_the_hook():
    report_join(idle.live_messages_queue)
    print("handlers back:", signal.getsignal(signal.{signal_name}) is handler
          and signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)

atexit.register(after_the_hook)
idle.start_live_embedding_worker()
sys.exit(3)
"""
    result = run_python(code, tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == ["joined", "handlers back: True"]
    assert raised in result.stderr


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


@pytest.mark.parametrize("raised", ["SystemExit", "KeyboardInterrupt"])
def test_queue_join_returns_after_the_worker_is_ended_by_an_exit_request_or_interrupt(tmp_path, raised):
    # The worker ends with the exception its model raised during the exit
    # wait, and no worker starts after that: "later" and the wake-up item
    # must be marked done as the worker goes.
    setup = FLUSHING_HOST.format(late=False, wait=5.0)
    result = run_python(exiting_while_busy(setup, raised_once_exiting=raised), tmp_path)
    assert result.returncode == 3, result.stderr
    assert result.stdout.splitlines() == ["encoding query: hi", "exiting", "joined"]


def test_queue_join_returns_when_the_worker_left_before_its_wake_up_item_came(tmp_path):
    # The exit hook reads the wait setting after it asked the workers to stop
    # and before it wakes them; this setting holds it there until the idle
    # worker has seen the stop on its own and left.
    code = FAST_IMPORTS + """
import atexit, threading
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
handler = interceptor.quorvel_shift_detection_handler

class AfterTheWorkerLeft:
    def __float__(self):
        handler.embedding_thread.join(30)
        return 5.0
""" + FLUSHING_HOST.format(late=False, wait="AfterTheWorkerLeft()") + """
handler.start_live_embedding_worker()
"""
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["joined"]


def test_a_message_queued_as_exit_begins_is_marked_done_when_no_worker_may_start(tmp_path):
    # The request path's two steps with the exit beginning between them: the
    # message is queued, then the worker start is refused. No one will take
    # the message, so the queue's join() must not wait for it.
    code = FAST_IMPORTS + REPORT_JOIN + """
import atexit, threading
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
# A worker of another handler registers the exit hook.
interceptor.quorvel_shift_detection_handler.start_live_embedding_worker()
handler = interceptor.ShiftDetectionRequestHandler()
handler.add_live_message({"content": "hi", "model": "m"})
atexit._run_exitfuncs()
handler.start_live_embedding_worker()
report_join(handler.live_messages_queue)
print("worker:", handler.embedding_thread, flush=True)
"""
    result = run_python(code, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["joined", "worker: None"]


def forked_child_exiting(child):
    """A child that forks once its handler's worker has stored a message and
    sits idle; the forked process runs `child` (one line), then sys.exit(0).
    The exit wait is infinite. Prints how the forked process ended, or that it
    was still exiting after far longer than an exit takes."""
    return FAST_IMPORTS + f"""
import os, sys, threading, time
from quorvel_sdk.fast.deployment.ood import interceptor

interceptor.print = lambda line: None
interceptor.WORKER_EXIT_WAIT_SECONDS = float("inf")
encoding = threading.Event()

class Model:
    seconds = 0.0
    def encode(self, text):
        print("encoding", text, flush=True)
        encoding.set()
        time.sleep(self.seconds)
        print("encoded", text, flush=True)
        return [0.0]

def serve(handler, text):
    handler.vllm_to_embedding_model_map = {{"m": {{"text": "t", "image": None}}}}
    handler.embedding_models = {{"t": Model()}}
    handler.handle_chat_completion_request(
        interceptor.ChatCompletionRequest(model="m", messages=[{{"content": text}}]))

serve(interceptor.quorvel_shift_detection_handler, "in the parent")
interceptor.quorvel_shift_detection_handler.live_messages_queue.join()
pid = os.fork()
if pid == 0:
    {child}
    sys.exit(0)
deadline = time.monotonic() + 30
while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
if ended[0] == 0:
    os.kill(pid, 9)
    print("the forked process is still exiting", flush=True)
else:
    print("the forked process exited with", os.waitstatus_to_exitcode(ended[1]), flush=True)
"""


@pytest.mark.parametrize(
    "child, embedded",
    [("pass", []),
     ("Model.seconds = 1.0; encoding.clear(); "
      "serve(interceptor.ShiftDetectionRequestHandler(), 'in the child'); encoding.wait(60)",
      ["encoding query: in the child", "encoded query: in the child"])],
    ids=["parent-worker-only", "own-busy-worker"],
)
def test_a_forked_process_waits_at_exit_only_for_its_own_workers(tmp_path, child, embedded):
    # The parent's worker does not exist in the forked process; a worker the
    # forked process starts itself is still waited for.
    result = run_python(forked_child_exiting(child), tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == (
        ["encoding query: in the parent", "encoded query: in the parent"] + embedded
        + ["the forked process exited with 0"])
