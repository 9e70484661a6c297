"""An OpenAI-style chat completion endpoint on 127.0.0.1 that hands each request to a hook.

``POST /v1/chat/completions`` reads the JSON body, builds a request record of the
given type from its ``model`` and ``messages`` (the decoded message dicts
themselves), calls ``handler.handle_chat_completion_request(record)`` as a model
server does for every chat call, and answers with a canned completion. Nothing
is generated; the endpoint exists so that real clients can drive a request hook.
"""

from __future__ import annotations

import itertools
import json
import threading
import time
import traceback
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

MAX_BODY_BYTES = 64 * 1024 * 1024
ROUTE = "/v1/chat/completions"


class LoopbackChatEndpoint:
    """Use as a context manager or call start()/stop(); ``base_url`` is what a client takes."""

    def __init__(self, handler: Any, request_type: Any, reply: str = "Noted."):
        self.handler = handler
        self.request_type = request_type
        self.reply = reply
        # Every error that left the hook into the server, with its traceback text.
        self.escaped_errors: list[str] = []
        self.requests_handled = 0
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    @property
    def base_url(self) -> str:
        if self._server is None:
            raise RuntimeError("endpoint is not running")
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/v1"

    def start(self) -> LoopbackChatEndpoint:
        if self._server is not None:
            raise RuntimeError("endpoint is already running")
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._server.daemon_threads = True
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name="chat-endpoint", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        if self._thread is not None:
            self._thread.join()
        self._server = None
        self._thread = None

    def __enter__(self) -> LoopbackChatEndpoint:
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()

    def _completion(self, model: Any) -> dict[str, Any]:
        return {
            "id": f"chatcmpl-{next(self._ids)}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": model if isinstance(model, str) else str(model),
            "choices": [
                {
                    "index": 0,
                    "message": {"role": "assistant", "content": self.reply},
                    "finish_reason": "stop",
                    "logprobs": None,
                }
            ],
            "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
        }

    def _handle(self, body: Any) -> tuple[HTTPStatus, dict[str, Any]]:
        if not isinstance(body, dict) or "model" not in body or not isinstance(body.get("messages"), list):
            return HTTPStatus.BAD_REQUEST, _error("the body needs 'model' and a list of 'messages'")
        record = self.request_type(model=body["model"], messages=body["messages"])
        try:
            self.handler.handle_chat_completion_request(record)
        except BaseException:  # a server survives its hooks: recorded for the test to see
            with self._lock:
                self.escaped_errors.append(traceback.format_exc())
        with self._lock:
            self.requests_handled += 1
        return HTTPStatus.OK, self._completion(body["model"])

    def _handler_class(self) -> type[BaseHTTPRequestHandler]:
        endpoint = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body leave in one segment (flushed after each request),
            # so keep-alive clients do not wait out delayed acknowledgements.
            wbufsize = -1
            disable_nagle_algorithm = True

            def log_message(self, format: str, *args: Any) -> None:
                pass

            def do_POST(self) -> None:
                if self.path.split("?", 1)[0] != ROUTE:
                    self._send(HTTPStatus.NOT_FOUND, _error(f"no route {self.path}"))
                    return
                length = int(self.headers.get("Content-Length") or 0)
                if length > MAX_BODY_BYTES:
                    self.close_connection = True
                    self._send(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, _error("body too large"))
                    return
                try:
                    body = json.loads(self.rfile.read(length))
                except ValueError:
                    self._send(HTTPStatus.BAD_REQUEST, _error("the body is not JSON"))
                    return
                self._send(*endpoint._handle(body))

            def _send(self, status: HTTPStatus, payload: dict[str, Any]) -> None:
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler


def _error(message: str) -> dict[str, Any]:
    return {"error": {"message": message, "type": "invalid_request_error"}}
