"""An in-memory stand-in for the Quorvel service, served on 127.0.0.1 for tests.

Routes (paths are percent-decoded segment by segment):

* ``PUT  adapters/{id}``                                  store the adapter record
* ``POST adapters/{id}/revisions``                        create a revision, reply with it
* ``PUT  adapters/{id}/revisions/{rev}``                  replace the revision record
* ``PUT  adapters/{id}/revisions/{rev}/files/{path...}``  store the raw body as a file
* ``GET`` on the adapter and revision paths returns the stored record

Revisions can only be created for adapters that exist (``PUT`` it or ``add_adapter``).
"""

from __future__ import annotations

import hmac
import json
import logging
import threading
import uuid
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler
from typing import Any
from urllib.parse import unquote, urlsplit

from quorvel_testkit.loopback import LoopbackServer, send_json

logger = logging.getLogger(__name__)

MAX_BODY_BYTES = 64 * 1024 * 1024


class _Reply(Exception):
    def __init__(self, status: HTTPStatus, body: Any):
        self.status = status
        self.body = body


def _error(status: HTTPStatus, message: str) -> _Reply:
    return _Reply(status, {"error": message})


class LoopbackService(LoopbackServer):
    """Holds adapters, revisions and files; use as a context manager or call start()/stop()."""

    def __init__(self, token: str | None = None, request_timeout: float = 10.0):
        super().__init__()
        self.token = token
        self.request_timeout = request_timeout
        self.adapters: dict[str, dict[str, Any]] = {}
        self.revisions: dict[str, dict[str, dict[str, Any]]] = {}
        self.files: dict[tuple[str, str], dict[str, bytes]] = {}
        # (method, decoded path) of every request, in arrival order.
        self.requests: list[tuple[str, str]] = []
        self._lock = threading.Lock()

    @property
    def base_url(self) -> str:
        return self.address

    def add_adapter(self, adapter_id: str, **fields: Any) -> dict[str, Any]:
        record = {"id": adapter_id, **fields}
        with self._lock:
            self.adapters[adapter_id] = record
            self.revisions.setdefault(adapter_id, {})
        return record

    def _handler_class(self) -> type[BaseHTTPRequestHandler]:
        service = self

        class Handler(BaseHTTPRequestHandler):
            timeout = service.request_timeout

            def log_message(self, format: str, *args: Any) -> None:
                logger.debug("loopback: " + format, *args)

            def do_GET(self) -> None:
                self._serve("GET")

            def do_POST(self) -> None:
                self._serve("POST")

            def do_PUT(self) -> None:
                self._serve("PUT")

            def _serve(self, method: str) -> None:
                try:
                    segments = [unquote(part) for part in urlsplit(self.path).path.strip("/").split("/")]
                    with service._lock:
                        service.requests.append((method, "/".join(segments)))
                    # Read the body first: closing with unread bytes would reset the connection
                    # before the client sees a 401.
                    body = self._read_body()
                    service._authorize(self.headers.get("Authorization"))
                    status, reply = service._route(method, segments, body)
                except _Reply as error:
                    status, reply = error.status, error.body
                self._respond(status, reply)

            def _read_body(self) -> bytes:
                try:
                    length = int(self.headers.get("Content-Length") or 0)
                except ValueError:
                    raise _error(HTTPStatus.BAD_REQUEST, "invalid Content-Length") from None
                if length < 0:
                    raise _error(HTTPStatus.BAD_REQUEST, "invalid Content-Length")
                if length > MAX_BODY_BYTES:
                    self.close_connection = True
                    raise _error(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, f"body over {MAX_BODY_BYTES} bytes")
                return self.rfile.read(length)

            def _respond(self, status: HTTPStatus, body: Any) -> None:
                send_json(self, status, body)

        return Handler

    def _authorize(self, header: str | None) -> None:
        if self.token is None:
            return
        expected = f"Bearer {self.token}".encode("utf-8")
        if header is None or not hmac.compare_digest(header.encode("utf-8"), expected):
            raise _error(HTTPStatus.UNAUTHORIZED, "missing or wrong bearer token")

    @staticmethod
    def _record(body: bytes) -> dict[str, Any]:
        try:
            record = json.loads(body or b"{}")
        except ValueError:
            raise _error(HTTPStatus.BAD_REQUEST, "body is not JSON") from None
        if not isinstance(record, dict):
            raise _error(HTTPStatus.BAD_REQUEST, "body must be a JSON object")
        return record

    @staticmethod
    def _matching_id(record: dict[str, Any], expected: str) -> dict[str, Any]:
        if record.setdefault("id", expected) != expected:
            raise _error(HTTPStatus.BAD_REQUEST, f"record id {record['id']!r} does not match path id {expected!r}")
        return record

    def _route(self, method: str, segments: list[str], body: bytes) -> tuple[HTTPStatus, Any]:
        if len(segments) < 2 or segments[0] != "adapters" or not segments[1]:
            raise _error(HTTPStatus.NOT_FOUND, "unknown path")
        adapter_id, rest = segments[1], segments[2:]
        with self._lock:
            if not rest:
                return self._adapter(method, adapter_id, body)
            if adapter_id not in self.adapters:
                raise _error(HTTPStatus.NOT_FOUND, f"no adapter {adapter_id!r}")
            if rest == ["revisions"] and method == "POST":
                return self._create_revision(adapter_id, body)
            if rest[0] != "revisions" or len(rest) < 2:
                raise _error(HTTPStatus.NOT_FOUND, "unknown path")
            revision_id = rest[1]
            if revision_id not in self.revisions[adapter_id]:
                raise _error(HTTPStatus.NOT_FOUND, f"no revision {revision_id!r} of adapter {adapter_id!r}")
            if len(rest) == 2:
                return self._revision(method, adapter_id, revision_id, body)
            if rest[2] == "files" and len(rest) > 3 and method in ("PUT", "POST"):
                return self._store_file(adapter_id, revision_id, rest[3:], body)
        raise _error(HTTPStatus.NOT_FOUND, "unknown path")

    def _adapter(self, method: str, adapter_id: str, body: bytes) -> tuple[HTTPStatus, Any]:
        if method == "PUT":
            self.adapters[adapter_id] = self._matching_id(self._record(body), adapter_id)
            self.revisions.setdefault(adapter_id, {})
            return HTTPStatus.OK, self.adapters[adapter_id]
        if method == "GET" and adapter_id in self.adapters:
            return HTTPStatus.OK, self.adapters[adapter_id]
        raise _error(HTTPStatus.NOT_FOUND, f"no adapter {adapter_id!r}")

    def _create_revision(self, adapter_id: str, body: bytes) -> tuple[HTTPStatus, Any]:
        record = {"fingerprints": {}, "dependencies": [], **self._record(body)}
        record["id"] = uuid.uuid4().hex
        record["state"] = "created"
        self.revisions[adapter_id][record["id"]] = record
        self.files[(adapter_id, record["id"])] = {}
        return HTTPStatus.CREATED, record

    def _revision(self, method: str, adapter_id: str, revision_id: str, body: bytes) -> tuple[HTTPStatus, Any]:
        if method == "PUT":
            self.revisions[adapter_id][revision_id] = self._matching_id(self._record(body), revision_id)
        elif method != "GET":
            raise _error(HTTPStatus.METHOD_NOT_ALLOWED, f"{method} not allowed on a revision")
        return HTTPStatus.OK, self.revisions[adapter_id][revision_id]

    def _store_file(self, adapter_id: str, revision_id: str, parts: list[str], body: bytes) -> tuple[HTTPStatus, Any]:
        if any(part in ("", ".", "..") or "/" in part for part in parts):
            raise _error(HTTPStatus.BAD_REQUEST, "file path segments must be plain names")
        relative = "/".join(parts)
        self.files[(adapter_id, revision_id)][relative] = body
        return HTTPStatus.CREATED, {"path": relative, "size": len(body)}
