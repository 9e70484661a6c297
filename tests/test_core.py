"""The shared core, exercised through a test-only module built from tests/native."""

import abc
import copy
import gc
import importlib
import inspect
import json
import os
import pathlib
import pickle
import pydoc
import subprocess
import sys
import textwrap
import threading

import pytest
import torch

from sanitizer import SANITIZED
from zero_tensors import storageless_zeros

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Under `make sanitize` the probe is built with the sanitizers, in a folder of its own.
PROBE_BUILD = ROOT / "build" / ("sanitize/core-probe" if SANITIZED else "core-probe")


@pytest.fixture(scope="module")
def core():
    import pybind11

    configure = [
        "cmake", "-S", str(ROOT / "tests" / "native"), "-B", str(PROBE_BUILD), "-G", "Ninja",
        f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
        "-DCMAKE_BUILD_TYPE=" + ("RelWithDebInfo" if SANITIZED else "Release"),
        f"-DQUORVEL_SANITIZE={'ON' if SANITIZED else 'OFF'}",
    ]
    # The build tools run without the sanitizer runtime the tests may preload.
    tools = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    for command in (configure, ["cmake", "--build", str(PROBE_BUILD)]):
        result = subprocess.run(command, capture_output=True, text=True, env=tools)
        if result.returncode != 0:
            pytest.fail(f"building the core probe failed:\n{result.stdout}{result.stderr}", pytrace=False)
    sys.path.insert(0, str(PROBE_BUILD))
    try:
        yield importlib.import_module("core_probe")
    finally:
        sys.path.remove(str(PROBE_BUILD))


@pytest.mark.parametrize(
    "kind, accepted, refused",
    [
        ("int", [0, -3, 10**30], [True, 1.0, "1", None]),
        ("str", ["", "x"], [b"x", None, type("S", (str,), {})("x")]),
        ("list", [[], [1]], [(), None, type("L", (list,), {})()]),
        ("dict", [{}, {"a": 1}], [None, [], __import__("collections").OrderedDict()]),
        ("optional int", [None, 5], [False, 2.0]),
        ("optional str", [None, "a"], [1]),
        ("optional list", [None, []], [()]),
        ("optional dict", [None, {}], [[]]),
        ("optional float", [None, 1.5, float("nan")], [1, True, "1.5"]),
    ],
)
def test_exact_argument_types(core, kind, accepted, refused):
    for value in accepted:
        core.check(kind, value)
    for value in refused:
        with pytest.raises(TypeError, match=r"argument 'limit' must be"):
            core.check(kind, value, "limit")


def test_plain_float_and_switch(core):
    assert core.check("float", 3) == 3.0
    assert core.check("float", True) == 1.0
    with pytest.raises(TypeError, match="argument 'value'"):
        core.check("float", None)
    assert core.check("switch", [1]) is True
    assert core.check("switch", "") is False


@pytest.mark.parametrize("bases", [(), "trainer_callback", "text_column"])
def test_classes_defined_in_cpp(core, bases):
    if bases == "trainer_callback":
        from transformers import TrainerCallback

        bases = (TrainerCallback,)
    elif bases == "text_column":
        from rich.progress import TextColumn

        bases = (TextColumn,)
    worker_class = core.make_worker_class(bases)
    assert worker_class.__module__ == "core_probe"
    assert worker_class.__doc__ == "A worker defined in C++."
    for base in bases:
        assert issubclass(worker_class, base)

    class Subclass(worker_class):
        def step(self, value):
            return value * 10

    plain = worker_class()
    assert plain.__dict__ == {"label": "plain"}
    assert plain.run(1) == 2
    overriding = Subclass.create("sub")
    assert type(overriding) is Subclass
    assert overriding.run(3) == 30
    assert overriding.shout == "SUB" and overriding.length == 3
    assert worker_class.length.__doc__ is None
    assert worker_class.double(4) == 8
    assert plain.collect(1, 2, flag=True, extra="x") == ((1, 2), True, {"extra": "x"})
    assert plain.collect() == ((), False, {})
    assert "One step." in worker_class.step.__doc__


def test_parameter_lists_bind_by_name(core):
    worker_class = core.make_worker_class(())
    worker = worker_class(label="named")
    assert worker.label == "named"
    assert str(inspect.signature(worker_class.collect)) == "(self, *args, flag=False, **kwargs)"
    assert str(inspect.signature(worker_class.only_by_keyword)) == "(self, *, flag)"
    assert worker.only_by_keyword(flag=3) == 3
    with pytest.raises(TypeError, match="positional"):
        worker.only_by_keyword(3)
    with pytest.raises(ValueError, match="no parameter to take the default of 'missing'"):
        core.default_for_unknown_parameter()


@pytest.mark.parametrize(
    "reach, qualified_name",
    [
        (lambda core, cls: cls.run, "Worker.run"),
        (lambda core, cls: cls().run, "Worker.run"),
        (lambda core, cls: cls.create, "Worker.create"),
        (lambda core, cls: cls.double, "Worker.double"),
        (lambda core, cls: cls.shout.fget, "Worker.shout"),
        (lambda core, cls: core.check, "check"),
    ],
    ids=["method", "bound-method", "class-method", "static-method", "property", "module-function"],
)
def test_native_functions_carry_their_qualified_names(core, reach, qualified_name):
    function = reach(core, core.make_worker_class(()))
    assert function.__qualname__ == qualified_name
    assert function.__name__ == qualified_name.rsplit(".", 1)[-1]
    assert function.__module__ == "core_probe"


def test_native_functions_in_help_pickles_and_copies(core):
    worker_class = core.make_worker_class(())
    text = pydoc.render_doc(worker_class, renderer=pydoc.plaintext)
    assert "run(self, value)" in text and "Runs step through the instance." in text
    assert "double(value)" in text and "create(label)" in text
    for function in (core.check, worker_class.run, worker_class.double):
        assert pickle.loads(pickle.dumps(function)) is function
        assert copy.deepcopy(function) is function
    assert str(inspect.signature(worker_class().run)) == "(value)"


def test_abstract_base_metaclass_is_used(core):
    class Base(abc.ABC):
        @abc.abstractmethod
        def step(self, value): ...

    worker_class = core.make_worker_class((Base,))
    assert type(worker_class) is abc.ABCMeta
    assert worker_class().run(1) == 2


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.run(), "missing required argument 'value'"),
        (lambda w: w.run(1, 2), "takes 2 positional arguments but 3 were given"),
        (lambda w: w.run(1, value=2), "got multiple values for argument 'value'"),
        (lambda w: w.run(other=1), "got an unexpected keyword argument 'other'"),
    ],
)
def test_call_errors_name_the_method(core, call, message):
    worker = core.make_worker_class(())()
    with pytest.raises(TypeError, match=f"Worker.run\\(\\) {message}"):
        call(worker)


def test_ordinary_errors_are_caught_and_reraised_as_the_same_object(core):
    error = ValueError("boom")

    def fail():
        raise error

    assert core.guarded(lambda: 5) == ("returned", 5)
    assert core.guarded(fail) == ("caught", error)
    with pytest.raises(ValueError) as raised:
        core.guarded(fail, reraise=True)
    assert raised.value is error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_errors_outside_the_exception_family_pass_through(core, error):
    def fail():
        raise error

    with pytest.raises(BaseException) as raised:
        core.guarded(fail)
    assert raised.value is error


@pytest.mark.parametrize(
    "kind, error_type, text",
    [("range", IndexError, "index past the end"), ("argument", ValueError, "bad value"),
     ("runtime", RuntimeError, "native trouble")],
)
def test_native_errors_become_python_errors(core, kind, error_type, text):
    error = core.native_failure(kind)
    assert type(error) is error_type and str(error) == text


class Recorder:
    def __init__(self, swallow=False):
        self.calls = []
        self.swallow = swallow

    def __enter__(self):
        self.calls.append("enter")
        return "entered"

    def __exit__(self, kind, value, traceback):
        self.calls.append(("exit", kind, value))
        return self.swallow


def test_with_guard_exits_on_every_path(core):
    seen = []
    manager = Recorder()
    assert core.within(manager, seen.append) is True
    assert seen == ["entered"]
    assert manager.calls == ["enter", ("exit", None, None)]

    error = RuntimeError("inside")

    def fail(_):
        raise error

    manager = Recorder()
    with pytest.raises(RuntimeError) as raised:
        core.within(manager, fail)
    assert raised.value is error
    assert manager.calls == ["enter", ("exit", RuntimeError, error)]

    interrupt = KeyboardInterrupt()

    def interrupted(_):
        raise interrupt

    manager = Recorder()
    with pytest.raises(KeyboardInterrupt):
        core.within(manager, interrupted)
    assert manager.calls[-1] == ("exit", KeyboardInterrupt, interrupt)

    manager = Recorder(swallow=True)
    assert core.within(manager, fail) is False


def test_whole_file_write_replaces_atomically(core, tmp_path):
    target = tmp_path / "meta.json"
    target.write_text("old")
    core.write_whole(target, b"new contents")
    assert target.read_bytes() == b"new contents"
    core.write_text(str(target), "ünïcode")
    assert target.read_text(encoding="utf-8") == "ünïcode"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["meta.json"]


def test_whole_file_write_modes(core, tmp_path):
    umask = os.umask(0)
    os.umask(umask)
    fresh = tmp_path / "fresh.json"
    core.write_whole(fresh, b"x")
    assert fresh.stat().st_mode & 0o777 == 0o666 & ~umask
    private = tmp_path / "private.json"
    private.write_text("old")
    private.chmod(0o600)
    core.write_whole(private, b"new")
    assert private.stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("replace_link", [False, True])
def test_whole_file_write_at_a_symbolic_link(core, tmp_path, replace_link):
    """By default the link's target is written; on request the link itself
    becomes a regular file with a fresh file's mode and the target is untouched."""
    real = tmp_path / "real.json"
    real.write_text("old")
    real.chmod(0o600)
    link = tmp_path / "link.json"
    link.symlink_to(real)
    umask = os.umask(0o022)  # a fresh file's mode then differs from the target's
    try:
        core.write_whole(link, b"new", replace_link=replace_link)
    finally:
        os.umask(umask)
    if replace_link:
        assert not link.is_symlink() and link.read_bytes() == b"new"
        assert link.stat().st_mode & 0o777 == 0o644
        assert real.read_bytes() == b"old"
    else:
        assert link.is_symlink() and real.read_bytes() == b"new"
        assert real.stat().st_mode & 0o777 == 0o600
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "real.json"]


def test_failed_whole_file_write_leaves_nothing(core, tmp_path):
    missing = tmp_path / "absent" / "file.json"
    with pytest.raises(FileNotFoundError) as raised:
        core.write_whole(missing, b"x")
    assert raised.value.filename == str(missing)
    # The final rename fails when a directory stands at the target path: the
    # temporary file must not be left behind.
    occupied = tmp_path / "occupied"
    occupied.mkdir()
    (occupied / "inside").write_text("kept")
    with pytest.raises(IsADirectoryError):
        core.write_whole(occupied, b"new")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["occupied"]
    assert (occupied / "inside").read_text() == "kept"


def test_gpu_clean_up_collects_then_clears_cuda(core):
    calls = []

    class Cuda:
        def __init__(self, available):
            self.available = available

        def is_available(self):
            calls.append("is_available")
            return self.available

        def empty_cache(self):
            calls.append("empty_cache")

        def synchronize(self):
            calls.append("synchronize")

    class Gc:
        @staticmethod
        def collect():
            calls.append("collect")

    class Torch:
        cuda = Cuda(True)

    core.free_gpu_memory(Gc, Torch)
    assert calls == ["collect", "is_available", "empty_cache", "synchronize"]
    calls.clear()
    Torch.cuda = Cuda(False)
    core.free_gpu_memory(Gc, Torch)
    assert calls == ["collect", "is_available"]
    import torch

    core.free_gpu_memory(gc, torch)


def test_native_work_releases_the_gil(core):
    # The gate can only be opened from another thread while the waiting native
    # code does not hold the GIL; otherwise the wait runs into its time-out.
    opener = threading.Thread(target=core.open_gate)
    timer = threading.Timer(0.05, opener.start)
    timer.start()
    try:
        assert core.wait_at_gate(60.0) is True
    finally:
        timer.join()
        opener.join()


def test_tracebacks_are_printed_for_python_and_native_errors(core, capsys):
    def fail():
        raise ValueError("from Python")

    assert isinstance(core.report(fail), ValueError)
    assert "raise ValueError" in capsys.readouterr().err
    assert "missing" in core.report_native_error()
    assert "AttributeError" in capsys.readouterr().err


def test_error_text_escapes_lone_surrogates(core):
    def fail():
        raise RuntimeError("bad \udcff byte")

    assert core.guarded(fail)[0] == "caught"


def test_logger_and_console(core):
    import logging

    from rich.console import Console

    assert core.logger("quorvel_sdk.fast.x") is logging.getLogger("quorvel_sdk.fast.x")
    assert isinstance(core.console(), Console)


def run_with_probe(body, *arguments, environment=None):
    """Runs `body` in a fresh interpreter that has imported core_probe; a hang
    fails the test through the time-out instead of stopping the suite."""
    script = (
        f"import sys\nsys.path.insert(0, {str(PROBE_BUILD)!r})\n"
        "import core_probe\n" + textwrap.dedent(body)
    )
    return subprocess.run([sys.executable, "-c", script, *arguments], capture_output=True,
                          text=True, timeout=120, env=environment)


USABLE_CORES = len(os.sched_getaffinity(0))


@pytest.mark.parametrize("count", [1, 2, 8, 50])
def test_parallel_region_runs_every_index_once(core, count):
    runs, threads, error = core.parallel_region(count)
    assert runs == [1] * count and error is None
    if count > 1 and USABLE_CORES > 1:
        assert len(threads) > 1


def test_parallel_region_reuses_its_threads(core):
    # Index k always runs on the pool's k-th worker, so a second region of the
    # same size runs on exactly the threads of the first.
    workers = min(8, USABLE_CORES)
    first = core.parallel_region(workers)[1]
    assert core.parallel_region(workers)[1] == first


def test_parallel_region_failure_is_raised_after_every_index_ran(core):
    runs, _, error = core.parallel_region(8, failing=3)
    assert runs == [1] * 8 and error == "index 3 failed"
    assert core.parallel_region(8)[0] == [1] * 8  # the workers are free again


def test_nested_and_concurrent_parallel_regions(core):
    # Regions started while another one holds the workers, from inside a
    # worker or from another thread, still run every index exactly once.
    finished = run_with_probe("""
        import threading
        assert core_probe.parallel_region(6, inner=5)[0] == [1] * 6
        results = []

        def repeat():
            results.extend(core_probe.parallel_region(7)[0] == [1] * 7 for _ in range(200))

        threads = [threading.Thread(target=repeat) for _ in range(3)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert results == [True] * 600
    """)
    assert finished.returncode == 0, finished.stderr


# The sanitizer's allocator takes no part in fork(): a child forked while the
# other thread allocates may inherit its lock held and hang at its first
# allocation, whatever the code under test does.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe beside threads")
def test_parallel_regions_in_forked_children(core):
    # A child of fork() has none of the parent's worker threads, even when
    # another thread of the parent was running a region at the fork.
    finished = run_with_probe("""
        import os, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() beside a thread
        assert core_probe.parallel_region(8)[0] == [1] * 8
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                assert core_probe.parallel_region(8)[0] == [1] * 8

        runner = threading.Thread(target=busy)
        runner.start()
        try:
            for _ in range(20):
                child = os.fork()
                if child == 0:
                    os._exit(0 if core_probe.parallel_region(8)[0] == [1] * 8 else 1)
                _, status = os.waitpid(child, 0)
                assert os.waitstatus_to_exitcode(status) == 0
        finally:
            stop.set()
            runner.join()
    """)
    assert finished.returncode == 0, finished.stderr


def test_parallel_regions_when_threads_cannot_start(core, thread_start_shim,
                                                    thread_start_environment):
    # With every thread start refused, a region runs on the calling thread,
    # nested and concurrent regions fall back to it too, and once starts
    # succeed again the pool gains the workers it lacked.
    finished = run_with_probe("""
        import ctypes, threading
        shim = ctypes.CDLL(sys.argv[1])
        go = threading.Event()
        results = []

        def repeat():
            go.wait()
            results.extend(core_probe.parallel_region(6, inner=3)[0] == [1] * 6 for _ in range(20))

        threads = [threading.Thread(target=repeat) for _ in range(3)]
        for thread in threads:
            thread.start()
        shim.limit_thread_starts(0)
        go.set()
        for thread in threads:
            thread.join()
        assert results == [True] * 60
        assert shim.refused_thread_starts() > 0
        shim.limit_thread_starts(-1)
        runs, used, _ = core_probe.parallel_region(8)
        assert runs == [1] * 8
        print(len(used))
    """, str(thread_start_shim), environment=thread_start_environment)
    assert finished.returncode == 0, finished.stderr
    if USABLE_CORES > 1:
        assert int(finished.stdout) > 1


# ---------------------------------------------------------------------------
# Direct reads of tensor memory

@storageless_zeros(**{
    "float64": "torch._efficientzerotensor(3, 4, dtype=torch.float64)",
    "float64-rows-view": "torch._efficientzerotensor(4, 4, dtype=torch.float64)[1:]",
    # A view whose storage shrank to nothing after the view was taken.
    "shrunk-storage": "(lambda base: (base[8:].view(3, 4), base.untyped_storage().resize_(0))[0])(torch.ones(20))",
})
def test_tensor_reads_leave_tensors_without_memory_to_torch(core, zeros):
    # Reading one of these once crashed the process; a view at an offset of
    # ordinary memory is still read.
    finished = run_with_probe(f"""
        import json, torch
        tensor = {zeros}
        ordinary = torch.tensor([9.0, 1.0, -2.0, 0.5], dtype=tensor.dtype)[1:]
        print(json.dumps([core_probe.tensor_values(torch, tensor, 12),
                          core_probe.tensor_values(torch, ordinary, 3)]))
    """)
    assert finished.returncode == 0, finished.stderr
    assert json.loads(finished.stdout) == [None, [1.0, -2.0, 0.5]]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.float64])
def test_tensor_reads_take_misaligned_memory_through_an_aligned_copy(core, dtype):
    # A tensor over a buffer at an odd offset: loading its items where they lie
    # would be undefined behaviour (which make sanitize reports).
    values = [1.5, -2.0, 0.25, 3.0]
    buffer = bytearray(1) + bytes(torch.tensor(values, dtype=dtype).view(torch.uint8).numpy())
    tensor = torch.frombuffer(buffer, dtype=dtype, offset=1)
    assert tensor.data_ptr() % tensor.element_size() != 0
    assert core.tensor_values(torch, tensor, 4) == values
