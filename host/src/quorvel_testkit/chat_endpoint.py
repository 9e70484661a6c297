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
from http.server import BaseHTTPRequestHandler
from typing import Any

from quorvel_testkit.loopback import LoopbackServer, send_json

MAX_BODY_BYTES = 64 * 1024 * 1024
ROUTE = "/v1/chat/completions"


class LoopbackChatEndpoint(LoopbackServer):
    """Use as a context manager or call start()/stop(); ``base_url`` is what a client takes."""

    thread_name = "chat-endpoint"

    def __init__(self, handler: Any, request_type: Any, reply: str = "Noted."):
        super().__init__()
        self.handler = handler
        self.request_type = request_type
        self.reply = reply
        # Every error that left the hook into the server, with its traceback text.
        self.escaped_errors: list[str] = []
        self.requests_handled = 0
        self._lock = threading.Lock()
        self._ids = itertools.count(1)

    @property
    def base_url(self) -> str:
        return self.address + "/v1"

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
                    send_json(self, HTTPStatus.NOT_FOUND, _error(f"no route {self.path}"))
                    return
                length = int(self.headers.get("Content-Length") or 0)
                if length > MAX_BODY_BYTES:
                    self.close_connection = True
                    send_json(self, HTTPStatus.REQUEST_ENTITY_TOO_LARGE, _error("body too large"))
                    return
                try:
                    body = json.loads(self.rfile.read(length))
                except ValueError:
                    send_json(self, HTTPStatus.BAD_REQUEST, _error("the body is not JSON"))
                    return
                send_json(self, *endpoint._handle(body))

        return Handler


def _error(message: str) -> dict[str, Any]:
    return {"error": {"message": message, "type": "invalid_request_error"}}
