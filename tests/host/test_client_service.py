import hashlib
import http.client
import logging
import socket
import time

import pytest

from quorvel_sdk.client import ServiceClient, ServiceError, encode_path
from quorvel_sdk.dto.adapter import AdapterMeta, AdapterRevision
from quorvel_sdk.dto.resource import QuorvelMetaState, QuorvelResourceRef, QuorvelRevisionState
from quorvel_testkit.service import MAX_BODY_BYTES, LoopbackService

TOKEN = "qv-secret-7f3a9c"
FILE_PATHS = [
    "adapter_model.safetensors",
    "checkpoint/run 1/adapter_config.json",
    "größe/ünï cödé.txt",
    "odd/a#b?c%d&e=f+g.bin",
]


@pytest.fixture
def service():
    with LoopbackService(token=TOKEN) as running:
        yield running


@pytest.fixture
def client(service):
    return ServiceClient(service.base_url, token=TOKEN)


def test_adapter_upload_flow_end_to_end(service, client, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    adapter_id = "adapter 1"
    meta = client.put(f"adapters/{adapter_id}", AdapterMeta(id=adapter_id, name="demo"), response_class=AdapterMeta)
    assert meta.state is QuorvelMetaState.CREATED

    revision = client.post(f"adapters/{adapter_id}/revisions", {}, response_class=AdapterRevision)
    assert revision.state is QuorvelRevisionState.CREATED
    assert list(service.revisions[adapter_id]) == [revision.id]

    contents = {}
    for index, relative in enumerate(FILE_PATHS):
        local = tmp_path / f"file{index}"
        contents[relative] = f"payload {index} {relative}".encode() * (index + 1)
        local.write_bytes(contents[relative])
        reply = client.upload_file(f"adapters/{adapter_id}/revisions/{revision.id}/files/{relative}", local)
        assert reply == {"path": relative, "size": len(contents[relative])}
    assert service.files[(adapter_id, revision.id)] == contents

    revision.state = QuorvelRevisionState.READY
    revision.fingerprints = {path: hashlib.sha256(data).hexdigest() for path, data in contents.items()}
    revision.dependencies = [QuorvelResourceRef(id="base", revision="2", type="model")]
    stored = client.put(f"adapters/{adapter_id}/revisions/{revision.id}", revision, response_class=AdapterRevision)
    assert stored == revision
    assert service.revisions[adapter_id][revision.id]["state"] == "ready"

    meta.last_revision = revision.id
    meta.state = QuorvelMetaState.READY
    client.put(f"adapters/{adapter_id}", meta)
    assert service.adapters[adapter_id] == {"id": adapter_id, "name": "demo", "state": "ready",
                                            "last_revision": revision.id}
    assert client.get(f"adapters/{adapter_id}", response_class=AdapterMeta) == meta
    assert client.get(f"adapters/{adapter_id}/revisions/{revision.id}", response_class=AdapterRevision) == stored
    assert client.get(f"adapters/{adapter_id}") == service.adapters[adapter_id]
    assert service.requests[-1] == ("GET", f"adapters/{adapter_id}")

    assert caplog.records, "the client should log its requests"
    assert TOKEN not in caplog.text
    assert TOKEN not in repr(client)


@pytest.mark.parametrize("token", [None, "qv-wrong-0000"], ids=["no-token", "wrong-token"])
def test_rejected_token_never_leaks(service, token, caplog):
    caplog.set_level(logging.DEBUG)
    client = ServiceClient(service.base_url, token=token)
    with pytest.raises(ServiceError) as caught:
        client.put("adapters/a1", AdapterMeta(id="a1"))
    error = caught.value
    assert error.status == 401 and error.path == "adapters/a1"
    assert "401" in str(error) and "adapters/a1" in str(error)
    for text in (str(error), repr(error), repr(client), caplog.text):
        assert TOKEN not in text
        assert token is None or token not in text
    assert service.adapters == {}


@pytest.mark.parametrize(
    "call, status, where",
    [
        (lambda c: c.post("adapters/ghost/revisions", {}), 404, "adapters/ghost/revisions"),
        (lambda c: c.put("adapters/a1/revisions/nope", AdapterRevision(id="nope")), 404, "adapters/a1/revisions/nope"),
        (lambda c: c.put("adapters/a1", AdapterMeta(id="other")), 400, "adapters/a1"),
        (lambda c: c.get("adapters/ghost", response_class=AdapterMeta), 404, "adapters/ghost"),
    ],
    ids=["unknown-adapter", "unknown-revision", "id-mismatch", "fetch-unknown-adapter"],
)
def test_error_replies_raise_with_status_and_path(service, client, call, status, where):
    service.add_adapter("a1")
    with pytest.raises(ServiceError, match=f"HTTP {status}") as caught:
        call(client)
    assert caught.value.status == status and caught.value.path == where


def test_revision_id_cannot_be_changed_by_put(service, client):
    service.add_adapter("a1")
    revision = client.post("adapters/a1/revisions", {}, response_class=AdapterRevision)
    with pytest.raises(ServiceError, match="HTTP 400"):
        client.put(f"adapters/a1/revisions/{revision.id}", AdapterRevision(id="forged"))


def test_upload_reports_progress_per_chunk(service, client, tmp_path):
    service.add_adapter("a1")
    revision = client.post("adapters/a1/revisions", {}, response_class=AdapterRevision)
    data = bytes(range(256)) * (10 * 1024)  # 2.5 MiB: two full chunks and a partial one.
    local = tmp_path / "weights.bin"
    local.write_bytes(data)
    calls = []
    client.upload_file(f"adapters/a1/revisions/{revision.id}/files/weights.bin", local, progress=lambda *a: calls.append(a))
    assert calls == [(1 << 20, len(data)), (2 << 20, len(data)), (len(data), len(data))]
    assert service.files[("a1", revision.id)]["weights.bin"] == data


def test_base_url_prefix_is_kept(service):
    client = ServiceClient(service.base_url + "/api/v1/", token=TOKEN)
    with pytest.raises(ServiceError, match="HTTP 404"):
        client.post("adapters/a 1/revisions", {})
    assert service.requests[-1] == ("POST", "api/v1/adapters/a 1/revisions")


def test_unreachable_service_raises_without_status():
    with LoopbackService() as stopped:
        base_url = stopped.base_url
    client = ServiceClient(base_url, token=TOKEN, timeout=5)
    with pytest.raises(ServiceError) as caught:
        client.post("adapters/a1/revisions", {})
    assert caught.value.status is None and TOKEN not in str(caught.value)


@pytest.mark.parametrize(
    "path, encoded",
    [
        ("adapters/a1", "adapters/a1"),
        ("/adapters/a1/", "adapters/a1"),
        ("files/run 1/größe.txt", "files/run%201/gr%C3%B6%C3%9Fe.txt"),
        ("files/a#b?c%d", "files/a%23b%3Fc%25d"),
    ],
)
def test_path_segments_are_percent_encoded(path, encoded):
    assert encode_path(path) == encoded


@pytest.mark.parametrize("path", ["adapters//a1", "files/../secret", "files/./x", ""])
def test_ambiguous_paths_are_refused(path):
    with pytest.raises(ValueError):
        encode_path(path)


@pytest.mark.parametrize("base_url", ["ftp://127.0.0.1/", "127.0.0.1:8080", "http://127.0.0.1/?q=1"])
def test_bad_base_urls(base_url):
    with pytest.raises(ValueError):
        ServiceClient(base_url)


def _raw_request(service, method, target, headers):
    host, port = service.base_url.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=5)
    try:
        connection.putrequest(method, target, skip_accept_encoding=True)
        for name, value in headers.items():
            connection.putheader(name, value)
        connection.endheaders()
        return connection.getresponse().status
    finally:
        connection.close()


@pytest.mark.parametrize("escape", ["..%2Fescape", "%2E%2E/escape", "a/%2E/b"])
def test_service_refuses_file_paths_that_climb(service, client, escape):
    service.add_adapter("a1")
    revision = client.post("adapters/a1/revisions", {}, response_class=AdapterRevision)
    target = f"/adapters/a1/revisions/{revision.id}/files/{escape}"
    status = _raw_request(service, "PUT", target, {"Authorization": f"Bearer {TOKEN}", "Content-Length": "0"})
    assert status == 400
    assert service.files[("a1", revision.id)] == {}


def test_service_refuses_oversized_bodies_without_reading_them(service):
    headers = {"Authorization": f"Bearer {TOKEN}", "Content-Length": str(MAX_BODY_BYTES + 1)}
    assert _raw_request(service, "PUT", "/adapters/a1", headers) == 413


def test_stop_does_not_wait_for_idle_connections():
    service = LoopbackService(request_timeout=30).start()
    host, port = service.base_url.removeprefix("http://").split(":")
    idle = socket.create_connection((host, int(port)))
    try:
        started = time.monotonic()
        service.stop()
        assert time.monotonic() - started < 5
    finally:
        idle.close()
    with pytest.raises(RuntimeError):
        service.base_url
