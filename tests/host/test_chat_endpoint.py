"""The loopback chat endpoint: records built from the JSON body, canned replies, refused bodies."""

import json
import urllib.error
import urllib.request

import pytest

from quorvel_sdk.dto.chat_completion import ChatCompletionRequest
from quorvel_testkit.chat_endpoint import LoopbackChatEndpoint


class Hook:
    def __init__(self, error=None):
        self.requests = []
        self.error = error

    def handle_chat_completion_request(self, request):
        self.requests.append(request)
        if self.error is not None:
            raise self.error


def post(endpoint, path, data):
    request = urllib.request.Request(endpoint.address + path, data=data,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read())


def test_request_reaches_the_hook_and_gets_a_completion():
    hook = Hook()
    messages = [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]
    with LoopbackChatEndpoint(hook, ChatCompletionRequest, reply="Fine.") as endpoint:
        status, body = post(endpoint, "/v1/chat/completions", json.dumps({"model": "m", "messages": messages}).encode())
    assert status == 200
    assert body["choices"][0]["message"] == {"role": "assistant", "content": "Fine."}
    assert body["model"] == "m" and body["object"] == "chat.completion"
    assert hook.requests == [ChatCompletionRequest(model="m", messages=messages)]
    assert endpoint.requests_handled == 1 and endpoint.escaped_errors == []


@pytest.mark.parametrize(
    "path, data, status",
    [
        ("/v1/completions", b"{}", 404),
        ("/v1/chat/completions", b"{not json", 400),
        ("/v1/chat/completions", b'{"messages": []}', 400),
        ("/v1/chat/completions", b'{"model": "m", "messages": "hi"}', 400),
    ],
    ids=["other-route", "not-json", "no-model", "messages-not-a-list"],
)
def test_bad_requests_are_refused_before_the_hook(path, data, status):
    hook = Hook()
    with LoopbackChatEndpoint(hook, ChatCompletionRequest) as endpoint:
        answer, body = post(endpoint, path, data)
    assert answer == status and "message" in body["error"]
    assert hook.requests == []


def test_error_escaping_the_hook_is_recorded_and_the_client_answered():
    hook = Hook(error=RuntimeError("hook broke"))
    with LoopbackChatEndpoint(hook, ChatCompletionRequest) as endpoint:
        status, _ = post(endpoint, "/v1/chat/completions", b'{"model": "m", "messages": []}')
    assert status == 200
    assert len(endpoint.escaped_errors) == 1 and "hook broke" in endpoint.escaped_errors[0]
