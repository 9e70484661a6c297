"""HTTP client for the Quorvel service, built on the standard library only."""

from __future__ import annotations

import http.client
import json
import logging
import os
from pathlib import Path
from typing import Any, Callable, TypeVar
from urllib.parse import quote, urlsplit

from pydantic import BaseModel

logger = logging.getLogger(__name__)

T = TypeVar("T", bound=BaseModel)

_CHUNK = 1024 * 1024
# Error replies are quoted in exceptions, cut to a readable length.
_ERROR_BODY_LIMIT = 500


class ServiceError(Exception):
    """The service answered with a non-2xx status, or could not be reached (status None)."""

    def __init__(self, method: str, path: str, status: int | None, detail: str):
        self.method = method
        self.path = path
        self.status = status
        self.detail = detail
        where = f"{method} {path}"
        super().__init__(f"{where} failed with HTTP {status}: {detail}" if status else f"{where} failed: {detail}")


def encode_path(path: str) -> str:
    """Percent-encode every segment of a service-relative path, keeping the '/' separators."""
    if not isinstance(path, str):
        raise TypeError(f"path must be text, got {type(path).__name__}")
    segments = path.strip("/").split("/")
    if any(segment in ("", ".", "..") for segment in segments):
        raise ValueError(f"invalid service path {path!r}: empty, '.' or '..' segment")
    return "/".join(quote(segment, safe="") for segment in segments)


def _read_reply(reply: Any, response_class: type[T] | None) -> Any:
    return response_class.model_validate(reply) if response_class is not None else reply


class ServiceClient:
    """Sends records as JSON and files as raw bodies to paths under ``base_url``, and reads records back."""

    def __init__(self, base_url: str, token: str | None = None, timeout: float = 60.0):
        parts = urlsplit(base_url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"base_url must be an http(s) URL, got {base_url!r}")
        if parts.query or parts.fragment:
            raise ValueError("base_url must not carry a query or fragment")
        self.base_url = base_url.rstrip("/")
        self.timeout = timeout
        self._scheme = parts.scheme
        self._netloc = parts.netloc
        self._prefix = parts.path.rstrip("/")
        self.__token = token

    def __repr__(self) -> str:
        return f"ServiceClient(base_url={self.base_url!r}, token={'<set>' if self.__token else None})"

    def _connection(self) -> http.client.HTTPConnection:
        cls = http.client.HTTPSConnection if self._scheme == "https" else http.client.HTTPConnection
        return cls(self._netloc, timeout=self.timeout)

    def _headers(self, content_type: str | None, length: int) -> dict[str, str]:
        headers = {"Accept": "application/json"}
        if content_type is not None:
            headers.update({"Content-Type": content_type, "Content-Length": str(length)})
        if self.__token:
            headers["Authorization"] = f"Bearer {self.__token}"
        return headers

    def _send(
        self,
        method: str,
        path: str,
        content_type: str | None,
        length: int,
        write_body: Callable[[http.client.HTTPConnection], None],
    ) -> Any:
        """Sends one request; a None ``content_type`` sends no body."""
        target = f"{self._prefix}/{encode_path(path)}"
        connection = self._connection()
        try:
            try:
                connection.putrequest(method, target)
                for name, value in self._headers(content_type, length).items():
                    connection.putheader(name, value)
                connection.endheaders()
                write_body(connection)
                response = connection.getresponse()
                payload = response.read()
            except (OSError, http.client.HTTPException) as error:
                raise ServiceError(method, path, None, f"{type(error).__name__}: {error}") from None
        finally:
            connection.close()

        logger.debug("%s %s -> %s", method, path, response.status)
        if not 200 <= response.status < 300:
            detail = payload.decode("utf-8", "replace").strip()[:_ERROR_BODY_LIMIT] or response.reason
            raise ServiceError(method, path, response.status, detail)
        if not payload:
            return None
        try:
            return json.loads(payload)
        except ValueError:
            raise ServiceError(method, path, response.status, "reply is not JSON") from None

    def _json(self, method: str, path: str, body: Any, response_class: type[T] | None) -> Any:
        if isinstance(body, BaseModel):
            data = body.model_dump_json().encode("utf-8")
        else:
            data = json.dumps(body).encode("utf-8")
        reply = self._send(method, path, "application/json", len(data), lambda connection: connection.send(data))
        return _read_reply(reply, response_class)

    def get(self, path: str, response_class: type[T] | None = None) -> Any:
        """GET the record stored at a path; return it as ``response_class`` or parsed JSON."""
        reply = self._send("GET", path, None, 0, lambda connection: None)
        return _read_reply(reply, response_class)

    def post(self, path: str, body: Any = None, response_class: type[T] | None = None) -> Any:
        """POST a JSON body (a record or plain data); return the reply as ``response_class`` or parsed JSON."""
        return self._json("POST", path, body, response_class)

    def put(self, path: str, record: Any, response_class: type[T] | None = None) -> Any:
        """PUT a record as JSON; return the reply as ``response_class`` or parsed JSON."""
        return self._json("PUT", path, record, response_class)

    def upload_file(self, path: str, local_file: str | os.PathLike[str], progress: Any = None) -> Any:
        """PUT the file's bytes as the raw body.

        ``progress`` may be a callable ``progress(bytes_sent, total)``, called after
        each chunk; any other object (the process's progress display) is accepted
        and left alone, since the caller tracks whole files itself.
        """
        local = Path(local_file)
        total = local.stat().st_size

        def stream(connection: http.client.HTTPConnection) -> None:
            sent = 0
            with local.open("rb") as handle:
                while chunk := handle.read(_CHUNK):
                    connection.send(chunk)
                    sent += len(chunk)
                    if callable(progress):
                        progress(sent, total)

        return self._send("PUT", path, "application/octet-stream", total, stream)
