"""AdaptiveLogBuffer: a bounded metric history kept at one uniform step stride."""

import collections
import inspect
import types

import pytest

from quorvel_sdk.fast.train.metric_history import AdaptiveLogBuffer


def filled(max_size, steps):
    buffer = AdaptiveLogBuffer(max_size)
    for step in steps:
        buffer.add({"step": step})
    return buffer


def steps_of(buffer):
    return [entry.get("step") for entry in buffer.to_list()]


# ---------------------------------------------------------------------------
# Construction


def test_defaults_and_instance_dict_in_order():
    buffer = AdaptiveLogBuffer()
    assert list(vars(buffer).items()) == [("max_size", 2000), ("logs", []), ("skip_factor", 1)]
    assert type(buffer.skip_factor) is int


def test_each_instance_gets_its_own_list():
    first, second = AdaptiveLogBuffer(3), AdaptiveLogBuffer(3)
    assert first.logs is not second.logs
    first.add({"step": 1})
    assert second.logs == []


def test_instance_dict_keeps_its_order_after_thinning():
    buffer = filled(2, [1, 2, 3])
    assert list(vars(buffer)) == ["max_size", "logs", "skip_factor"]


@pytest.mark.parametrize("max_size", [1, 7, 10**30])
def test_accepts_positive_ints(max_size):
    assert AdaptiveLogBuffer(max_size=max_size).max_size == max_size


class IntSubclass(int):
    pass


@pytest.mark.parametrize("max_size", [True, False, 4.0, "4", None, IntSubclass(4), [4]])
def test_max_size_must_be_exactly_int(max_size):
    with pytest.raises(TypeError, match="max_size"):
        AdaptiveLogBuffer(max_size)
    with pytest.raises(TypeError, match="max_size"):
        AdaptiveLogBuffer(max_size=max_size)


@pytest.mark.parametrize("max_size", [0, -1, -(10**30)])
def test_max_size_below_one_is_refused(max_size):
    with pytest.raises(ValueError):
        AdaptiveLogBuffer(max_size)


# ---------------------------------------------------------------------------
# Call shapes


def test_add_signature():
    assert str(inspect.signature(AdaptiveLogBuffer.add)) == "(self, log_entry)"


def test_add_by_keyword():
    buffer = AdaptiveLogBuffer(3)
    entry = {"step": 1}
    assert buffer.add(log_entry=entry) is None
    assert buffer.logs == [entry]


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.add(),
        lambda b: b.add({"step": 1}, {"step": 2}),
        lambda b: b.add({"step": 1}, log_entry={"step": 2}),
        lambda b: b.add(entry={"step": 1}),
        lambda b: b.add(log_entry={"step": 1}, extra=1),
        lambda b: AdaptiveLogBuffer.add({"step": 1}),
        lambda b: b.to_list(1),
        lambda b: b._downsample(1),
        lambda b: AdaptiveLogBuffer(3, 4),
        lambda b: AdaptiveLogBuffer(size=3),
    ],
    ids=[
        "add-none", "add-two", "add-twice-same", "add-unknown-keyword", "add-extra-keyword",
        "add-unbound", "to_list-extra", "downsample-extra", "init-two", "init-unknown-keyword",
    ],
)
def test_wrong_arguments_raise_type_error_and_change_nothing(call):
    buffer = AdaptiveLogBuffer(3)
    with pytest.raises(TypeError):
        call(buffer)
    assert list(vars(buffer).items()) == [("max_size", 3), ("logs", []), ("skip_factor", 1)]


@pytest.mark.parametrize(
    "entry",
    [
        collections.OrderedDict(step=1),
        collections.defaultdict(int, step=1),
        types.MappingProxyType({"step": 1}),
        [("step", 1)],
        None,
        "step",
        1,
    ],
    ids=["OrderedDict", "defaultdict", "mappingproxy", "list", "None", "str", "int"],
)
def test_entry_must_be_exactly_dict(entry):
    buffer = filled(2, [1, 2])
    logs = buffer.logs
    before = list(logs)
    with pytest.raises(TypeError, match="log_entry"):
        buffer.add(entry)
    assert buffer.logs is logs
    assert logs == before
    assert buffer.skip_factor == 1


# ---------------------------------------------------------------------------
# Storing and thinning


@pytest.mark.parametrize(
    "max_size, steps, expected, stride",
    [
        (4, range(1, 5), [1, 2, 3, 4], 1),
        (4, range(1, 6), [2, 4], 2),
        (4, range(1, 10), [2, 4, 6, 8], 2),
        (4, range(1, 11), [4, 8], 4),
        (4, range(1, 17), [4, 8, 12, 16], 4),
        (4, range(1, 21), [8, 16], 8),
        (3, range(1, 4), [1, 2, 3], 1),
        (3, range(1, 5), [2, 4], 2),
        (1, [1], [1], 1),
        (1, [1, 2], [2], 2),
        (1, [1, 2, 3], [2], 2),
        (1, [1, 2, 3, 4], [4], 4),
        (4, range(3, 13, 3), [3, 6, 9, 12], 1),
        (4, range(3, 16, 3), [6, 12], 2),
        (4, range(3, 25, 3), [6, 12, 18, 24], 2),
        (4, range(3, 31, 3), [12, 24], 4),
        (4, range(8, 33, 8), [8, 16, 24, 32], 1),
        (4, range(8, 41, 8), [8, 16, 24, 32, 40], 2),
        (4, range(8, 49, 8), [8, 16, 24, 32, 40, 48], 4),
        (4, range(8, 57, 8), [8, 16, 24, 32, 40, 48, 56], 8),
        (4, range(8, 65, 8), [16, 32, 48, 64], 16),
        (2000, range(1, 2001), list(range(1, 2001)), 1),
        (2000, range(1, 2002), list(range(2, 2001, 2)), 2),
        (2000, range(1, 4003), list(range(4, 4001, 4)), 4),
        (4, range(1, 10, 2), [], 2),
        (4, range(1, 100, 2), [], 2),
    ],
)
def test_thinning_sequences(max_size, steps, expected, stride):
    buffer = filled(max_size, steps)
    assert steps_of(buffer) == expected
    assert buffer.skip_factor == stride
    assert type(buffer.skip_factor) is int


def test_off_stride_steps_are_skipped_before_any_size_check():
    calls = []

    class Counting(AdaptiveLogBuffer):
        def _downsample(self):
            calls.append(len(self.logs))
            super()._downsample()

    buffer = Counting(10)
    for step in range(1, 11):
        buffer.add({"step": step})
    buffer.skip_factor = 2
    buffer.max_size = 3  # over the limit, but nothing may happen for an odd step
    logs = buffer.logs
    buffer.add({"step": 11})
    assert calls == []
    assert buffer.logs is logs
    assert steps_of(buffer) == list(range(1, 11))
    assert buffer.skip_factor == 2


def test_lowered_max_size_gives_a_ratio_above_two():
    buffer = filled(10, range(1, 11))
    buffer.max_size = 3
    buffer.add({"step": 11})
    # ceil(11 / 3) == 4
    assert buffer.skip_factor == 4
    assert steps_of(buffer) == [4, 8]


def test_thinning_multiplies_a_stride_set_by_the_holder():
    buffer = AdaptiveLogBuffer(3)
    buffer.skip_factor = 3
    for step in range(1, 13):
        buffer.add({"step": step})
    assert buffer.skip_factor == 6
    assert steps_of(buffer) == [6, 12]


def test_one_thinning_per_add_even_when_still_over_the_limit():
    calls = []

    class Counting(AdaptiveLogBuffer):
        def _downsample(self):
            calls.append(len(self.logs))
            super()._downsample()

    buffer = Counting(4)
    for step in range(8, 57, 8):
        buffer.add({"step": step})
    assert calls == [5, 6, 7]
    assert len(buffer.logs) == 7


def test_entries_without_step_count_as_step_zero():
    buffer = AdaptiveLogBuffer(2)
    plain = [{"loss": 1.0}, {"loss": 2.0}, {"loss": 3.0}]
    buffer.add(plain[0])
    buffer.add({"step": 1})
    buffer.add({"step": 2})  # stride 2
    assert buffer.logs == [plain[0], {"step": 2}]
    buffer.add({"step": 3})  # skipped
    buffer.add(plain[1])  # stride 4, step 2 dropped
    assert buffer.skip_factor == 4
    assert buffer.logs == [plain[0], plain[1]]
    buffer.add(plain[2])  # stride 8, every stepless entry kept
    assert buffer.skip_factor == 8
    assert all(a is b for a, b in zip(buffer.logs, plain, strict=True))


@pytest.mark.parametrize(
    "stride, step, stored",
    [
        (4, 4.0, True),
        (4, 8.0, True),
        (4, 6.0, False),
        (1, 2.5, False),
        (2, 2.5, False),
        (2, -4, True),
        (2, -3, False),
        (2, 2**70, True),
        (2, 2**70 + 1, False),
        (3, 0, True),
    ],
)
def test_step_values(stride, step, stored):
    buffer = AdaptiveLogBuffer(10)
    buffer.skip_factor = stride
    buffer.add({"step": step})
    assert steps_of(buffer) == ([step] if stored else [])


def test_float_steps_are_judged_by_thinning_too():
    buffer = AdaptiveLogBuffer(3)
    for step in [1.0, 2.0, 3.0, 4.0]:
        buffer.add({"step": step})
    assert buffer.skip_factor == 2
    assert steps_of(buffer) == [2.0, 4.0]


@pytest.mark.parametrize("step", [None, "1", [1], object()])
def test_non_numeric_step_raises_before_storing(step):
    buffer = filled(3, [1, 2])
    logs = buffer.logs
    with pytest.raises(TypeError):
        buffer.add({"step": step})
    assert buffer.logs is logs
    assert steps_of(buffer) == [1, 2]
    assert buffer.skip_factor == 1


# ---------------------------------------------------------------------------
# Identity of the list and the entries


def test_to_list_is_the_buffers_own_list_of_the_given_entries():
    buffer = AdaptiveLogBuffer(5)
    entries = [{"step": 1}, {"step": 2}]
    for entry in entries:
        buffer.add(entry)
    assert buffer.to_list() is buffer.logs
    assert all(a is b for a, b in zip(buffer.to_list(), entries, strict=True))


def test_a_key_added_by_a_holder_shows_in_the_buffer():
    buffer = AdaptiveLogBuffer(5)
    entry = {"step": 1}
    buffer.add(entry)
    entry["loss"] = 0.5
    buffer.to_list()[0]["lr"] = 1e-4
    assert buffer.to_list() == [{"step": 1, "loss": 0.5, "lr": 1e-4}]


def test_thinning_makes_a_new_list_and_leaves_the_old_one_alone():
    buffer = AdaptiveLogBuffer(4)
    entries = [{"step": step} for step in range(1, 6)]
    for entry in entries[:4]:
        buffer.add(entry)
    before = buffer.to_list()
    buffer.add(entries[4])
    after = buffer.to_list()
    assert after is not before
    # The old list got the entry that caused the thinning and kept every entry.
    assert before == entries
    assert all(a is b for a, b in zip(before, entries, strict=True))
    assert after[0] is entries[1] and after[1] is entries[3]
    buffer.add({"step": 6})
    assert len(before) == 5
    assert steps_of(buffer) == [2, 4, 6]


def test_downsample_called_directly_thins_the_current_list():
    buffer = filled(4, [1, 2, 3, 4])
    buffer.logs.extend({"step": step} for step in range(5, 10))
    buffer._downsample()
    # ceil(9 / 4) == 3
    assert buffer.skip_factor == 3
    assert steps_of(buffer) == [3, 6, 9]


def test_mapping_put_into_the_list_by_a_holder_is_judged_by_its_step():
    buffer = filled(3, [2])
    buffer.logs.append(types.MappingProxyType({"step": 3}))
    buffer.logs.append(collections.OrderedDict(step=4))
    buffer.add({"step": 6})
    assert buffer.skip_factor == 2
    assert steps_of(buffer) == [2, 4, 6]


@pytest.mark.parametrize(
    "spoil",
    [
        lambda logs: logs.insert(0, 7),
        lambda logs: logs.insert(1, "text"),
        lambda logs: logs.insert(0, None),
        lambda logs: logs[1].__setitem__("step", None),
        lambda logs: logs[0].__setitem__("step", object()),
    ],
    ids=["int-entry", "str-entry", "None-entry", "None-step", "object-step"],
)
def test_failed_rebuild_keeps_the_raised_stride_and_the_old_list(spoil):
    buffer = filled(3, [2, 4, 6])
    logs = buffer.logs
    spoil(logs)
    before = list(logs)
    last = {"step": 8}
    with pytest.raises(Exception):
        buffer.add(last)
    assert buffer.logs is logs
    assert logs == before + [last]
    assert logs[-1] is last
    assert buffer.skip_factor == 2


@pytest.mark.parametrize("stranger", [7, "text", None, [("step", 2)]], ids=["int", "str", "None", "list"])
def test_entry_without_get_in_the_list_fails_thinning_as_python_would(stranger):
    # Thinning reads each entry's step with entry.get("step", 0); an object
    # without .get raises AttributeError, not some error of the binding layer.
    buffer = filled(1, [2])
    buffer.logs.insert(0, stranger)
    with pytest.raises(AttributeError):
        buffer.add({"step": 4})


# ---------------------------------------------------------------------------
# Subclasses


def test_subclass_downsample_override_is_called_by_add():
    calls = []

    class Custom(AdaptiveLogBuffer):
        def _downsample(self):
            calls.append(list(self.logs))
            self.logs = self.logs[-1:]

    buffer = Custom(2)
    for step in [1, 2, 3]:
        buffer.add({"step": step})
    assert calls == [[{"step": 1}, {"step": 2}, {"step": 3}]]
    assert buffer.skip_factor == 1
    assert steps_of(buffer) == [3]


def test_instance_attribute_downsample_is_called_by_add():
    buffer = AdaptiveLogBuffer(1)
    calls = []
    buffer._downsample = lambda: calls.append(len(buffer.logs))
    buffer.add({"step": 1})
    buffer.add({"step": 2})
    assert calls == [2]
    assert steps_of(buffer) == [1, 2]


def test_subclass_init_calling_super():
    class Labelled(AdaptiveLogBuffer):
        def __init__(self, label, max_size=3):
            super().__init__(max_size)
            self.label = label

    buffer = Labelled("eval")
    assert list(vars(buffer).items()) == [
        ("max_size", 3), ("logs", []), ("skip_factor", 1), ("label", "eval"),
    ]
    for step in range(1, 5):
        buffer.add({"step": step})
    assert isinstance(buffer, AdaptiveLogBuffer)
    assert steps_of(buffer) == [2, 4]
    assert buffer.skip_factor == 2


def test_subclass_init_still_checks_max_size():
    class Sub(AdaptiveLogBuffer):
        def __init__(self, max_size):
            super().__init__(max_size=max_size)

    with pytest.raises(TypeError, match="max_size"):
        Sub(True)
    with pytest.raises(ValueError):
        Sub(0)
