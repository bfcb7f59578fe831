"""SIGKILL at random moments while the owner writes: during the very first start and later starts, right
after the owner's send (while the bridge syncs it in), while the backend holds the answer, while the answer
is encrypted and sent or held at the homeserver, and while idle. Between runs the owner may write too,
sometimes in a new Megolm session whose key reaches the bridge only while it is down. After every start
the bridge must be the same device with the same keys; at the end no message may be answered twice or
lost without being covered by a rule.

    FAULTS_KILLS (default 10) and FAULTS_SEED (default: from the clock, printed) steer the campaign."""
import asyncio
import os
import random
import time

from bridge_runs import BridgeRuns
from conversation import Conversation
from encrypted_chat import chat_with_joined_bridge, owner_device
from figures import report
from ledger import faults_in
from peers import provision, wait_for

KILLS = int(os.environ.get("FAULTS_KILLS", "10"))
SEED = int(os.environ.get("FAULTS_SEED", str(time.time_ns() % 1_000_000)))
# A start takes 0.1 to 0.25 s here up to "running" (keys uploaded, session set up); kills during a start fall
# before it or into the first sync and the notices after it.
START_S = 0.4
SYNC_KILL_S = 0.3  # kills after the owner's send: the bridge is syncing the message in or working on it
SEND_KILL_S = 0.08  # kills after the backend answered: the answer is being encrypted and sent
# The answer held at the homeserver this long, so that kills also fall while it is there.
HELD_SEND_MS = 300
AI_SENDS = r"^/_matrix/client/v3/rooms/[^/]+/send/"
ANSWER_ATTEMPTS = 30  # one-second syncs
SETTLE_SYNCS = 3
DOWN_MESSAGE_CHANCE = 0.5
NEW_KEY_CHANCE = 0.5
START_KILL_CHANCE = 0.25
BOUND_S = 120 + 30 * KILLS


def test_no_message_is_lost_or_doubled_across_random_kills(server, ollama, launch, owner_name, tmp_path):
    rng = random.Random(SEED)
    print(f"kill campaign: FAULTS_SEED={SEED} FAULTS_KILLS={KILLS}")
    seen = {}

    async def kill_at(moment: str, runs: BridgeRuns, chat: Conversation) -> None:
        """Ends the running bridge at the given moment of an exchange."""
        if moment == "after the owner's send":
            await chat.send(moment, bridge_up=True)
            await asyncio.sleep(rng.uniform(0, SYNC_KILL_S))
        elif moment in ("backend holds the answer", "answer being sent", "answer at the homeserver"):
            ollama.released.clear()
            text = await chat.send(moment, bridge_up=True)
            wait_for(lambda: text in ollama.prompts, f"the backend to get {text!r}")
            if moment == "answer being sent":
                ollama.released.set()
                time.sleep(rng.uniform(0, SEND_KILL_S))
            elif moment == "answer at the homeserver":
                server.add_fault(path_regex=AI_SENDS, delay_ms=HELD_SEND_MS)
                ollama.released.set()
                time.sleep(rng.uniform(0, SEND_KILL_S + 2 * HELD_SEND_MS / 1000))
        runs.kill(moment)
        ollama.released.set()
        server.control("DELETE", "/faults")

    def restart(runs: BridgeRuns) -> None:
        runs.start()
        if runs.total_kills < KILLS and rng.random() < START_KILL_CHANCE:
            time.sleep(rng.uniform(0, START_S))
            runs.kill("during a start")
            runs.start()
        runs.wait_running()

    async def campaign():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            ai = provision(server, owner.token)
            runs = BridgeRuns(server, launch, ai, owner.user_id, tmp_path / "bridge")
            runs.start()
            time.sleep(rng.uniform(0, START_S))
            runs.kill("during the first start")
            runs.start()
            runs.wait_running()
            chat = Conversation(owner, await chat_with_joined_bridge(owner, ai["user_id"]), ai["user_id"])
            seen.update(runs=runs, chat=chat, new_keys=0, new_keys_used=0)
            await chat.ask("nach dem ersten Start", ANSWER_ATTEMPTS)
            while runs.total_kills < KILLS:
                await kill_at(rng.choice(["idle", "after the owner's send", "backend holds the answer",
                                          "answer being sent", "answer at the homeserver"]), runs, chat)
                new_key = False
                if rng.random() < DOWN_MESSAGE_CHANCE:
                    new_key = rng.random() < NEW_KEY_CHANCE
                    if new_key:
                        chat.rotate_room_key()
                    await chat.send("während die Brücke steht", bridge_up=False)
                restart(runs)
                # In the Megolm session of the message sent while the bridge was down, if there was one.
                answered = await chat.ask("nach dem Neustart", ANSWER_ATTEMPTS) == "answered"
                seen["new_keys"] += new_key
                seen["new_keys_used"] += new_key and answered
            await chat.settle(SETTLE_SYNCS)
            runs.check_still_running()
            runs.look_at_devices()
            seen["prompts"] = list(ollama.prompts)

    asyncio.run(asyncio.wait_for(campaign(), BOUND_S))
    runs, chat = seen["runs"], seen["chat"]
    figures = {"seed": SEED, "kills": runs.total_kills, **dict(runs.kills), "before_running": runs.kills_before_running,
               **chat.ledger.figures(chat.bodies(), seen["prompts"]),
               "undecryptable_for_owner": chat.undecryptable(),
               "keys_sent_while_down": seen["new_keys"], "of_them_used_after_restart": seen["new_keys_used"],
               "crashes": len(runs.crashes), "device_changes": len(runs.device_faults())}
    report("kill campaign", figures)
    context = f"seed {SEED}: {figures}; owner sent {[m.text for m in chat.ledger.messages]}, AI sent {chat.bodies()}"
    assert faults_in(figures) == {}, context
    assert runs.crashes == [], context
    assert runs.device_faults() == [], context
    assert chat.undecryptable() == 0, context
    assert seen["new_keys_used"] == seen["new_keys"], context
