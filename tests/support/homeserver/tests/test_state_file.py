"""--state-file: a second run takes up accounts, sessions, rooms, keys and the sync stream of the first."""
import os
import signal
import stat

import pytest

from homeserver import persistence
from homeserver.state import Homeserver
from homeserver.testing import MatrixUser, start, stop

from .owner_helper import cross_signing as cs

DEVICE_KEYS = {"algorithms": ["m.olm.v1.curve25519-aes-sha2"], "keys": {"curve25519:DEV": "abc"}, "signatures": {}}


def first_run(state_file) -> dict:
    """Creates an account with a session, keys and a room with a message; gives what a second run must know.
    The process is left running."""
    process, running = start("--state-file", str(state_file))
    running.create_user("dora", "pw")
    dora = running.login("dora", "pw")
    device_keys = {**DEVICE_KEYS, "user_id": dora.user_id, "device_id": dora.device_id}
    dora.ok("POST", "/keys/upload", {"device_keys": device_keys})
    cross_signing = cs.CrossSigningKeys()
    dora.ok("POST", "/keys/device_signing/upload", cross_signing.keys_for_upload(dora.user_id))
    signed = cross_signing.sign_device(device_keys)
    assert dora.ok("POST", "/keys/signatures/upload", cs.signatures_body(signed))["failures"] == {}
    room = dora.create_room(name="Werkstatt")
    event_id = dora.send_text(room, "vor dem Neustart")
    since = dora.sync()["next_batch"]
    running.control("POST", f"/rooms/{room}/replay", {"user_id": dora.user_id, "event_id": event_id})
    return {"process": process, "dora": dora, "room": room, "event_id": event_id, "since": since,
            "cross_signing": cross_signing, "signed_device": signed}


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
        queried = dora.ok("POST", "/keys/query", {"device_keys": {dora.user_id: []}})
        assert queried["device_keys"][dora.user_id][dora.device_id] == first["signed_device"]
        assert queried["user_signing_keys"][dora.user_id] == first["cross_signing"].key_object(dora.user_id, "user_signing")
        assert cs.master_key_of(queried, dora.user_id) == cs.public_key(first["cross_signing"].master)
        # Still set up: other keys now need the password.
        other = cs.CrossSigningKeys().keys_for_upload(dora.user_id)
        assert dora.call("POST", "/keys/device_signing/upload", other).status == 401

        # The stream goes on from where it was: an old sync token sees only what is new (a replay too).
        later = dora.send_text(first["room"], "nach dem Neustart")
        timeline = dora.sync(since=first["since"])["rooms"]["join"][first["room"]]["timeline"]["events"]
        assert [e["event_id"] for e in timeline] == [first["event_id"], later]
    finally:
        stop(process)


def test_unreadable_state_file_stops_the_start_and_is_kept(tmp_path):
    state_file = tmp_path / "state.pickle"
    state_file.write_bytes(b"not a saved state")
    with pytest.raises(RuntimeError, match="ended before it listened"):
        start("--state-file", str(state_file))
    assert state_file.read_bytes() == b"not a saved state"



def test_a_state_file_from_an_earlier_version_is_taken_up(tmp_path):
    state_file = tmp_path / "state.pickle"
    old = Homeserver("localhost")
    old.create_user("erna", "pw")
    for holder, names in ((old, ("auth_sessions", "cross_signing_auth_always", "served")),
                          (old.keys, ("cross_signing", "_private_changes"))):
        for name in names:
            delattr(holder, name)  # what a state file of an earlier version lacks
    persistence.save(old, state_file)

    process, running = start("--state-file", str(state_file))
    try:
        erna = running.login("erna", "pw")
        erna.ok("POST", "/keys/device_signing/upload", cs.CrossSigningKeys().keys_for_upload(erna.user_id))
        assert cs.master_key_of(erna.ok("POST", "/keys/query", {"device_keys": {erna.user_id: []}}), erna.user_id)
        erna.create_room()
        erna.sync(since=erna.sync()["next_batch"])
    finally:
        stop(process)
