"""A kill after the answer reached the homeserver, before its answer came back to the bridge: the owner has
the answer, and must not be told at the next start that the message went unanswered. When the homeserver
stores the answer only after the next start looked, the notice and the held answer are one event: the owner
sees one of them, never both."""
import asyncio
import os
import re
import signal

import pytest

from conversation import Conversation
from encrypted_chat import ENCRYPTED, chat_with_joined_bridge, encrypted_bridge, owner_device
from ledger import ECHO, INTERRUPTED
from peers import wait_for

ANSWER_ATTEMPTS = 30
SETTLE_SYNCS = 3
HELD_SEND_MS = 1500
AI_SEND = re.compile(r"^/_matrix/client/v3/rooms/[^/]+/send/")


@pytest.mark.parametrize("restart", ["after the answer arrived", "while the answer is held"])
def test_an_answer_that_reached_the_homeserver_gets_no_interrupted_notice(server, ollama, launch, owner_name,
                                                                          tmp_path, restart):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            chat = Conversation(owner, await chat_with_joined_bridge(owner, ai["user_id"]), ai["user_id"])
            assert await chat.ask("vorher", ANSWER_ATTEMPTS) == "answered"
            server.control("DELETE", "/requests")
            server.add_fault(path_regex=AI_SEND.pattern, delay_ms=HELD_SEND_MS)
            text = seen["text"] = await chat.send("Antwort unterwegs", bridge_up=True)
            # The homeserver has the answer's request and holds it; then the bridge dies.
            wait_for(lambda: [entry for entry in server.requests()
                              if entry["method"] == "PUT" and AI_SEND.search(entry["path"])], "the answer's PUT")
            os.kill(bridge.process.pid, signal.SIGKILL)
            assert bridge.stop() == -signal.SIGKILL
            if restart == "after the answer arrived":
                seen["delivered"] = await chat.outcome(text, ANSWER_ATTEMPTS)
            # Otherwise the next run's first sync comes before the homeserver has stored the answer.
            assert launch(ai, owner.user_id).wait_running() == ENCRYPTED
            assert await chat.ask("nachher", ANSWER_ATTEMPTS) == "answered"
            await chat.settle(SETTLE_SYNCS)
            seen["outcomes"] = [body for body in chat.bodies() if body in (ECHO + text, INTERRUPTED)]

    asyncio.run(asyncio.wait_for(scenario(), 120))
    if restart == "after the answer arrived":
        assert seen["delivered"] == "answered"
        assert seen["outcomes"] == [ECHO + seen["text"]]
    else:
        assert len(seen["outcomes"]) == 1, seen["outcomes"]
