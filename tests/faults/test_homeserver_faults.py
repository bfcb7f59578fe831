"""The homeserver misbehaves while the bridge runs: a burst of 5xx on /sync, dropped connections, slow
answers, an outage. Where the bridge sees an error its status says so and returns to running with the
next answer; every message the owner writes before, during and after the fault is answered exactly once,
or covered by the busy reply when it comes in one sync with the one before it.

Faults hit only the bridge's requests (v3 paths); the owner's matrix-nio client uses r0 paths.
FAULTS_OUTAGE_S (default 10) sets the outage's length."""
import asyncio
import os
import time

import pytest

from conversation import Conversation
from encrypted_chat import chat_with_joined_bridge, encrypted_bridge, owner_device
from figures import report
from ledger import faults_in
from peers import wait_for

OUTAGE_S = int(os.environ.get("FAULTS_OUTAGE_S", "10"))
V3 = "/_matrix/client/v3"
SYNC = V3 + "/sync"
SENDS = r"^/_matrix/client/v3/rooms/[^/]+/send/"
# The sync loop backs off up to 30 s between attempts; answers may take that long after a fault.
ANSWER_ATTEMPTS = OUTAGE_S + 60
# A send is tried for 4 s; an answer still to come after the outage comes with the next sync.
LATE_ANSWER_ATTEMPTS = OUTAGE_S + 35
SETTLE_SYNCS = 3
QUIET_S = 0.5


def long_poll_waiting(server) -> bool:
    """The bridge's last sync is a long poll still open, and stays so for a moment: it will escape the
    fault, and the owner's next message ends it."""
    def waiting() -> int | None:
        syncs = [entry for entry in server.requests() if entry["path"].startswith(SYNC)]
        return len(syncs) if syncs and syncs[-1]["status"] is None else None
    first = waiting()
    time.sleep(QUIET_S)
    return first is not None and waiting() == first


@pytest.mark.parametrize("name, fault, shows_error", [
    ("5xx burst on /sync", dict(path=SYNC, status=503, body={"errcode": "M_UNKNOWN", "error": "überlastet"}, count=4),
     True),
    # Qt repeats a request once when its connection closes unanswered: two drops make one failure.
    ("dropped /sync connections", dict(path=SYNC, drop=True, count=4), True),
    ("dropped sends", dict(path_regex=SENDS, drop=True, count=2), False),
    ("slow /sync and sends", dict(path_regex=f"^{SYNC}$|{SENDS}", delay_ms=3000, count=4), False),
    (f"{OUTAGE_S} s outage, 503", dict(path=V3 + "/", status=503, duration_ms=OUTAGE_S * 1000), True),
    (f"{OUTAGE_S} s outage, dropped", dict(path=V3 + "/", drop=True, duration_ms=OUTAGE_S * 1000), True),
])
def test_every_message_is_answered_once_through_a_homeserver_fault(server, ollama, launch, owner_name, tmp_path,
                                                                  name, fault, shows_error):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            chat = Conversation(owner, await chat_with_joined_bridge(owner, ai["user_id"]), ai["user_id"])
            seen.update(bridge=bridge, chat=chat, outcomes=[await chat.ask("vor der Störung", ANSWER_ATTEMPTS)])
            before = len(bridge.stdout.snapshot())
            wait_for(lambda: long_poll_waiting(server), "the bridge's long poll")
            server.add_fault(**fault)
            # Taken by the long poll that began before the fault.
            during = await chat.send("bei Beginn der Störung", bridge_up=True, awaited=True)
            if shows_error:
                seen["error"], _ = bridge.stdout.wait(lambda line: line.startswith("STATUS error"),
                                                      "an error status", before)
                seen["outcomes"].append(await chat.ask("während der Störung", ANSWER_ATTEMPTS))
            seen["outcomes"].append(await chat.outcome(during, ANSWER_ATTEMPTS))
            # Messages that meet in one sync after the fault get the busy reply by rule; the one after
            # the fault is written once the bridge is idle again and must be answered.
            await chat.until_idle(ANSWER_ATTEMPTS)
            seen["outcomes"].append(await chat.ask("nach der Störung", ANSWER_ATTEMPTS))
            await chat.settle(SETTLE_SYNCS)
            seen["prompts"] = list(ollama.prompts)
            server.control("DELETE", "/faults")

    asyncio.run(asyncio.wait_for(scenario(), 2 * ANSWER_ATTEMPTS + 60))
    chat, bridge = seen["chat"], seen["bridge"]
    figures = chat.ledger.figures(chat.bodies(), seen["prompts"])
    report(name, figures)
    statuses = [line for line in bridge.stdout.snapshot() if line.startswith("STATUS ")]
    context = f"{figures}; AI sent {chat.bodies()}; statuses {statuses}; stderr {bridge.stderr.snapshot()[-15:]}"
    assert faults_in(figures) == {}, context
    assert None not in seen["outcomes"], context
    assert seen["outcomes"][-1] == "answered", context
    assert chat.undecryptable() == 0, context
    if shows_error:
        assert any(line.startswith("STATUS running") for line in statuses[statuses.index(
            bridge.stdout.snapshot()[seen["error"]]):]), context


def test_an_answer_that_falls_due_during_an_outage_still_reaches_the_owner(server, ollama, launch, owner_name,
                                                                           tmp_path):
    seen = {}

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai, bridge = encrypted_bridge(server, launch, owner)
            chat = Conversation(owner, await chat_with_joined_bridge(owner, ai["user_id"]), ai["user_id"])
            assert await chat.ask("vor dem Ausfall", ANSWER_ATTEMPTS) == "answered"
            ollama.released.clear()
            text = await chat.send("Antwort fällt in den Ausfall", bridge_up=True, awaited=True)
            wait_for(lambda: text in ollama.prompts, "the backend to get the question")
            server.add_fault(path=V3 + "/", status=503, duration_ms=OUTAGE_S * 1000)
            ollama.released.set()
            seen["outcome"] = await chat.outcome(text, LATE_ANSWER_ATTEMPTS)
            seen["next"] = await chat.ask("nach dem Ausfall", ANSWER_ATTEMPTS)
            await chat.settle(SETTLE_SYNCS)
            seen.update(chat=chat, bridge=bridge, prompts=list(ollama.prompts))

    asyncio.run(asyncio.wait_for(scenario(), 2 * ANSWER_ATTEMPTS + 60))
    chat = seen["chat"]
    figures = chat.ledger.figures(chat.bodies(), seen["prompts"])
    report(f"answer due during a {OUTAGE_S} s outage", figures)
    context = f"{figures}; AI sent {chat.bodies()}; stderr {seen['bridge'].stderr.snapshot()[-10:]}"
    assert seen["next"] == "answered", context
    assert seen["outcome"] == "answered", context
    assert faults_in(figures) == {}, context
