"""A long answer followed from a matrix-nio owner: the progress message the bridge posts, its edits as
edits (m.replace, encrypted new content, relation in the clear), the answer as a message of its own; the
owner's encrypted 🛑 on the progress message stops the run, nio's own reaction (sent in the clear) does
not. The backend is the Ollama stub, held back to answer slowly; the bridge runs at its real pace."""
import uuid

from nio import Api, RoomMessageNotice, RoomSendResponse

from encrypted_chat import chat_with_joined_bridge, encrypted_bridge, exchange, owner_device, room_events, run
from homeserver import nio_client

STOP = "🛑"


def notices_of(owner, ai_user: str, room: str) -> list[dict]:
    """The AI account's m.notice events in the room as the owner's nio device decrypted them."""
    return [event.source for event in owner.notices if event.sender == ai_user and event.room_id == room]


def is_edit(source: dict) -> bool:
    return source["content"].get("m.relates_to", {}).get("rel_type") == "m.replace"


def shown(source: dict) -> str:
    content = source["content"]
    return content["m.new_content"]["body"] if is_edit(source) else content["body"]


async def send_encrypted_reaction(owner, room: str, target: str, key: str) -> None:
    """An m.reaction as clients that encrypt reactions send it: the payload encrypted, the relation in the
    clear. nio's room_send leaves reactions unencrypted."""
    relation = {"rel_type": "m.annotation", "event_id": target, "key": key}
    _, encrypted = owner.client.encrypt(room, "m.reaction", {})
    encrypted["m.relates_to"] = relation
    method, path, data = Api.room_send(owner.client.access_token, room, "m.room.encrypted", encrypted,
                                       str(uuid.uuid4()))
    nio_client.checked(await owner.client._send(RoomSendResponse, method, path, data, response_data=(room,)))


def test_owner_follows_a_long_answer_and_stops_one_with_a_reaction(server, ollama, launch, owner_name, tmp_path):
    transcript: list[str] = []

    async def scenario():
        async with owner_device(server, owner_name, tmp_path / "owner") as owner:
            owner.notices = []

            def on_notice(room, event):
                event.room_id = room.room_id
                owner.notices.append(event)
            owner.client.add_event_callback(on_notice, RoomMessageNotice)
            ai, _ = encrypted_bridge(server, launch, owner)
            ai_user = ai["user_id"]
            room = await chat_with_joined_bridge(owner, ai_user)

            # A long answer: the progress message, one edit at least, the answer, the summary.
            ollama.released.clear()
            await owner.send(room, "Erzähl ausführlich")
            await owner.sync_until(lambda: any(is_edit(n) for n in notices_of(owner, ai_user, room)))
            ollama.released.set()
            answers = await owner.receive(ai_user, room, 1)
            assert [m.body for m in answers] == ["Echo: Erzähl ausführlich"]
            await owner.sync_until(lambda: shown(notices_of(owner, ai_user, room)[-1]).startswith("✅"))
            first = notices_of(owner, ai_user, room)
            posted = first[0]
            assert not is_edit(posted) and posted["content"]["msgtype"] == "m.notice"
            assert posted["content"]["body"].startswith("⏳ Wartet seit ")
            assert posted["content"]["body"].endswith(" s auf die Antwort")
            for edit in first[1:]:
                assert edit["content"]["m.relates_to"] == {"rel_type": "m.replace", "event_id": posted["event_id"]}
                assert edit["content"]["body"] == "* " + edit["content"]["m.new_content"]["body"]
                assert edit["content"]["m.new_content"]["msgtype"] == "m.notice"
            assert shown(first[-1]).startswith("✅ Fertig nach ")
            transcript.append("Erzähl ausführlich  (Owner)")
            transcript.extend(f"{'Bearbeitung ' if is_edit(n) else 'Fortschritt '}{shown(n)}" for n in first)
            # The homeserver sees each edit's relation, never its new content.
            served = {e["event_id"]: e for e in room_events(server, room)}
            for edit in first[1:]:
                raw = served[edit["event_id"]]
                assert raw["type"] == "m.room.encrypted"
                assert raw["content"]["m.relates_to"]["event_id"] == posted["event_id"]
                assert "m.new_content" not in raw["content"]

            # A second long answer, stopped by the owner's 🛑 on its progress message.
            ollama.released.clear()
            await owner.send(room, "Noch einmal ausführlich")
            await owner.sync_until(lambda: len([n for n in notices_of(owner, ai_user, room) if not is_edit(n)]) == 2)
            progress = [n for n in notices_of(owner, ai_user, room) if not is_edit(n)][1]
            # nio's own reaction goes out in the clear: the bridge does not take it from the owner's token.
            nio_client.checked(await owner.client.room_send(
                room, "m.reaction",
                {"m.relates_to": {"rel_type": "m.annotation", "event_id": progress["event_id"], "key": STOP}}))
            await send_encrypted_reaction(owner, room, progress["event_id"], STOP)
            await owner.sync_until(lambda: shown(notices_of(owner, ai_user, room)[-1]).startswith("⏹️"))
            ollama.released.set()
            stopped = shown(notices_of(owner, ai_user, room)[-1])
            assert stopped.startswith("⏹️ Abgebrochen nach ") and stopped.endswith(" s")
            transcript.append("Noch einmal ausführlich  (Owner)")
            transcript.append(f"Fortschritt {shown(progress)}")
            transcript.append(f"🛑 (Reaktion des Owners auf die Fortschrittsnachricht)")
            transcript.append(f"Bearbeitung {stopped}")

            # No answer for the stopped run; the next message is answered as usual.
            assert await exchange(owner, ai_user, room, "Danach") == ["Echo: Erzähl ausführlich", "Echo: Danach"]
            assert ollama.prompts == ["Erzähl ausführlich", "Noch einmal ausführlich", "Danach"]

    run(scenario())
    print("\n".join(["", "TRANSCRIPT"] + transcript))
