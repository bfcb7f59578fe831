"""--state-file: a second run takes up accounts, sessions, rooms, keys and the sync stream of the first."""
import os
import signal
import stat

import pytest

from homeserver.testing import MatrixUser, start, stop

DEVICE_KEYS = {"algorithms": ["m.olm.v1.curve25519-aes-sha2"], "keys": {"curve25519:DEV": "abc"}, "signatures": {}}


def first_run(state_file) -> dict:
    """Creates an account with a session, keys and a room with a message; gives what a second run must know.
    The process is left running."""
    process, running = start("--state-file", str(state_file))
    running.create_user("dora", "pw")
    dora = running.login("dora", "pw")
    dora.ok("POST", "/keys/upload", {"device_keys": {**DEVICE_KEYS, "user_id": dora.user_id,
                                                     "device_id": dora.device_id}})
    room = dora.create_room(name="Werkstatt")
    event_id = dora.send_text(room, "vor dem Neustart")
    since = dora.sync()["next_batch"]
    return {"process": process, "dora": dora, "room": room, "event_id": event_id, "since": since}


@pytest.mark.parametrize("ending", [signal.SIGTERM, signal.SIGKILL], ids=["shutdown", "killed"])
def test_second_run_takes_up_the_saved_state(tmp_path, ending):
    state_file = tmp_path / "state.pickle"
    first = first_run(state_file)
    os.kill(first["process"].pid, ending)  # killed: only what was saved after each change survives
    stop(first["process"])
    assert stat.S_IMODE(state_file.stat().st_mode) == 0o600

    process, running = start("--state-file", str(state_file))
    try:
        dora = MatrixUser(running, first["dora"].user_id, first["dora"].token, first["dora"].device_id)
        assert dora.ok("GET", "/account/whoami")["device_id"] == dora.device_id
        assert running.login("dora", "pw").user_id == dora.user_id
        assert dora.ok("GET", "/joined_rooms")["joined_rooms"] == [first["room"]]
        events = running.control("GET", f"/rooms/{first['room']}")["events"]
        assert [e["content"]["body"] for e in events if e["event_id"] == first["event_id"]] == ["vor dem Neustart"]
        queried = dora.ok("POST", "/keys/query", {"device_keys": {dora.user_id: []}})["device_keys"]
        assert queried[dora.user_id][dora.device_id]["keys"] == DEVICE_KEYS["keys"]

        # The stream goes on from where it was: an old sync token sees only what is new.
        later = dora.send_text(first["room"], "nach dem Neustart")
        timeline = dora.sync(since=first["since"])["rooms"]["join"][first["room"]]["timeline"]["events"]
        assert [e["event_id"] for e in timeline] == [later]
    finally:
        stop(process)


def test_unreadable_state_file_stops_the_start_and_is_kept(tmp_path):
    state_file = tmp_path / "state.pickle"
    state_file.write_bytes(b"not a saved state")
    with pytest.raises(RuntimeError, match="ended before it listened"):
        start("--state-file", str(state_file))
    assert state_file.read_bytes() == b"not a saved state"

