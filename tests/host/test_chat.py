import pytest

from quorvel_sdk.dto.chat import ChatMessage, ChatRecord, ChatRole
from quorvel_sdk.dto.model import Role2Int
from quorvel_sdk.utils.chat import load_chat_preprocessor, to_chat_record
from quorvel_testkit.fixtures import SYSTEM_PROMPT


def test_recipe_rows_become_chat_records(workspace):
    preprocess = load_chat_preprocessor(workspace.recipe)
    chat = preprocess({"prompt": "Is water wet?", "response": "Yes."})
    assert chat == ChatRecord(messages=[
        ChatMessage(ChatRole.SYSTEM, SYSTEM_PROMPT),
        ChatMessage(ChatRole.USER, "Is water wet?"),
        ChatMessage(ChatRole.ASSISTANT, "Yes."),
    ])
    assert [message.role.value for message in chat.messages] == ["system", "user", "assistant"]
    assert chat.images == []


def test_roles_are_read_as_the_training_loader_reads_them_and_images_are_kept():
    pictures = [object(), object()]
    chat = to_chat_record({
        "messages": [{"role": " User ", "content": 1}, {"role": Role2Int.ASSISTANT, "content": "b"},
                     {"role": "tool", "content": "{}"}],
        "images": pictures,
    })
    assert [message.role for message in chat.messages] == [ChatRole.USER, ChatRole.ASSISTANT, ChatRole.TOOL]
    assert chat.messages[0].content == 1
    assert chat.images == pictures and chat.images[0] is pictures[0]


@pytest.mark.parametrize(
    "conversation, error",
    [
        ([{"role": "user", "content": "a"}], TypeError),
        ({}, ValueError),
        ({"messages": "hello"}, ValueError),
        ({"messages": [{"role": "user"}]}, ValueError),
        ({"messages": [{"role": "narrator", "content": "a"}]}, ValueError),
        ({"messages": [{"role": True, "content": "a"}]}, ValueError),
        ({"messages": [], "images": "picture.png"}, ValueError),
    ],
)
def test_malformed_conversations_are_refused(conversation, error):
    with pytest.raises(error):
        to_chat_record(conversation)
