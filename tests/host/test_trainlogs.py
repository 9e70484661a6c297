import torch

from quorvel_sdk.utils.trainlogs import log_gpu_utilization


def test_no_gpu_gives_empty_plain_dict(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    report = log_gpu_utilization(7)
    assert type(report) is dict and report == {}


class _Props:
    total_memory = 8 * 1024 * 1024 * 1024


def test_each_gpu_gets_an_entry_with_its_own_figures(monkeypatch):
    mib = 1024 * 1024
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    monkeypatch.setattr(torch.cuda, "get_device_properties", lambda index: _Props())
    monkeypatch.setattr(torch.cuda, "get_device_name", lambda index: f"gpu{index}")
    monkeypatch.setattr(torch.cuda, "memory_allocated", lambda index: (index + 1) * 100 * mib)
    monkeypatch.setattr(torch.cuda, "memory_reserved", lambda index: (index + 1) * 200 * mib)
    monkeypatch.setattr(torch.cuda, "max_memory_allocated", lambda index: (index + 1) * 150 * mib)

    def no_nvml(index):
        raise ModuleNotFoundError("pynvml")

    monkeypatch.setattr(torch.cuda, "utilization", no_nvml)

    report = log_gpu_utilization(12)
    assert type(report) is dict and sorted(report) == [0, 1]
    for index, entry in report.items():
        assert type(entry) is dict
        assert entry["step"] == 12 and entry["name"] == f"gpu{index}"
        assert entry["memory_allocated_mb"] == (index + 1) * 100
        assert entry["memory_reserved_mb"] == (index + 1) * 200
        assert entry["max_memory_allocated_mb"] == (index + 1) * 150
        assert entry["memory_total_mb"] == 8 * 1024
        assert entry["utilization_percent"] is None
