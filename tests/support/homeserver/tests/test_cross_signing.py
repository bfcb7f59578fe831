"""Cross-signing: keys/device_signing/upload with its authentication rules, keys/signatures/upload, what
keys/query shows to whom, device-list changes, logout, and the switch that demands authentication always."""
import copy

import pytest
from nacl.signing import SigningKey

from homeserver.testing import MatrixUser

from .owner_helper import cross_signing as cs

UPLOAD = "/keys/device_signing/upload"
SIGNATURES = "/keys/signatures/upload"
PASSWORD = "secret"  # what RunningHomeserver.new_user gives every account
FLOWS = [{"stages": ["m.login.password"]}]


def localpart(user: MatrixUser) -> str:
    return user.user_id[1:].split(":")[0]


def password_auth(user: MatrixUser, session: str | None = None, password: str = PASSWORD,
                  who: dict | None = None) -> dict:
    """`who`: how the user is named, by default an m.id.user identifier with the local part."""
    auth = {"type": "m.login.password", "password": password,
            **(who or {"identifier": {"type": "m.id.user", "user": localpart(user)}})}
    return {**auth, "session": session} if session else auth


def upload_device_keys(user: MatrixUser) -> dict:
    """Device keys with a real ed25519 key of the device and its signature; gives them as uploaded."""
    key = SigningKey.generate()
    device = user.device_id
    keys = cs.sign({"user_id": user.user_id, "device_id": device,
                    "algorithms": ["m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"],
                    "keys": {f"curve25519:{device}": "Y3VydmUyNTUxOSBrZXkgb2YgdGhlIGRldmljZQ",
                             f"ed25519:{device}": cs.public_key(key)}},
                   user.user_id, key, key_id=f"ed25519:{device}")
    user.ok("POST", "/keys/upload", {"device_keys": keys})
    return keys


def query(by: MatrixUser, *users: MatrixUser) -> dict:
    return by.ok("POST", "/keys/query", {"device_keys": {user.user_id: [] for user in users}})


def set_up(user: MatrixUser) -> cs.CrossSigningKeys:
    keys = cs.CrossSigningKeys()
    assert user.ok("POST", UPLOAD, keys.keys_for_upload(user.user_id)) == {}
    return keys


def stored_cross_signing(server, user: MatrixUser) -> dict:
    return server.control("GET", f"/users/{user.user_id}")["cross_signing_keys"]


# --- keys/device_signing/upload ---------------------------------------------------------------------------

def test_first_upload_needs_no_auth_and_everyone_sees_master_and_self_signing_key(server, alice, bob):
    alice_keys, bob_keys = set_up(alice), set_up(bob)
    uploaded = alice_keys.keys_for_upload(alice.user_id)

    seen_by_bob = query(bob, alice, bob)
    assert seen_by_bob["master_keys"] == {alice.user_id: uploaded["master_key"],
                                          bob.user_id: bob_keys.key_object(bob.user_id, "master")}
    assert seen_by_bob["self_signing_keys"][alice.user_id] == uploaded["self_signing_key"]
    # A user-signing key only to its owner, and only when the owner asks for themself.
    assert seen_by_bob["user_signing_keys"] == {bob.user_id: bob_keys.key_object(bob.user_id, "user_signing")}
    assert query(bob, alice)["user_signing_keys"] == {}
    assert query(alice, alice)["user_signing_keys"] == {alice.user_id: uploaded["user_signing_key"]}


@pytest.mark.parametrize("who", [
    {"identifier": {"type": "m.id.user", "user": "LOCALPART"}},
    {"identifier": {"type": "m.id.user", "user": "USER_ID"}},
    {"user": "LOCALPART"},
], ids=["identifier-localpart", "identifier-user-id", "user"])
def test_replacing_keys_needs_the_password(server, alice, who):
    set_up(alice)
    replacement = cs.CrossSigningKeys().keys_for_upload(alice.user_id)
    names = {"LOCALPART": localpart(alice), "USER_ID": alice.user_id}
    who = {name: ({**value, "user": names[value["user"]]} if isinstance(value, dict) else names[value])
           for name, value in who.items()}

    challenge = alice.call("POST", UPLOAD, replacement)
    assert challenge.status == 401
    assert challenge.json == {"flows": FLOWS, "params": {}, "session": challenge.json["session"]}
    session = challenge.json["session"]

    wrong = alice.call("POST", UPLOAD, {**replacement, "auth": password_auth(alice, session, "wrong", who)})
    assert wrong.status == 401
    assert (wrong.json["session"], wrong.json["flows"], wrong.json["errcode"]) == (session, FLOWS, "M_FORBIDDEN")
    assert wrong.json["completed"] == []
    assert stored_cross_signing(server, alice)["master"] != replacement["master_key"]

    assert alice.ok("POST", UPLOAD, {**replacement, "auth": password_auth(alice, session, who=who)}) == {}
    assert query(alice, alice)["master_keys"][alice.user_id] == replacement["master_key"]


def test_password_auth_without_a_session_passes_too(server, alice):
    set_up(alice)
    replacement = cs.CrossSigningKeys().keys_for_upload(alice.user_id)
    assert alice.ok("POST", UPLOAD, {**replacement, "auth": password_auth(alice)}) == {}
    assert stored_cross_signing(server, alice)["master"] == replacement["master_key"]


@pytest.mark.parametrize("auth, status, errcode", [
    ({"type": "m.login.password", "session": "never-issued", "password": PASSWORD}, 400, "M_UNKNOWN"),
    ({"type": "m.login.dummy"}, 400, "M_UNKNOWN"),
    ("not an object", 400, "M_BAD_JSON"),
    ("OTHER_USER", 403, "M_FORBIDDEN"),  # someone else's right password
], ids=["unknown-session", "unknown-type", "not-an-object", "other-user"])
def test_auth_that_proves_nothing_about_the_caller_is_refused(server, alice, bob, auth, status, errcode):
    set_up(alice)
    if auth == "OTHER_USER":
        auth = password_auth(bob)
    replacement = cs.CrossSigningKeys().keys_for_upload(alice.user_id)
    reply = alice.call("POST", UPLOAD, {**replacement, "auth": auth})
    assert (reply.status, reply.json["errcode"]) == (status, errcode)
    assert stored_cross_signing(server, alice)["master"] != replacement["master_key"]


def test_uploading_the_stored_keys_again_needs_no_auth_and_changes_nothing(server, alice, bob):
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/rooms/{room_id}/join", {})
    keys = set_up(alice)
    since = bob.sync()["next_batch"]
    uploaded = keys.keys_for_upload(alice.user_id)
    for body in (uploaded, {"master_key": uploaded["master_key"]}, {}):
        assert alice.ok("POST", UPLOAD, copy.deepcopy(body)) == {}
    assert bob.sync(since)["device_lists"]["changed"] == []


def tampered(obj: dict) -> dict:
    changed = copy.deepcopy(obj)
    changed["usage"].append("extra")
    return changed


def key_with(obj: dict, **members) -> dict:
    return {**copy.deepcopy(obj), **members}


@pytest.mark.parametrize("make_body, errcode", [
    (lambda user, keys, other: {**keys.keys_for_upload(user), "self_signing_key":
                                cs.sign({k: v for k, v in keys.key_object(user, "self_signing").items() if k != "signatures"},
                                        user, other.master)}, "M_INVALID_SIGNATURE"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "user_signing_key":
                                key_with(keys.key_object(user, "user_signing"), signatures={})}, "M_INVALID_SIGNATURE"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "self_signing_key":
                                tampered(keys.key_object(user, "self_signing"))}, "M_INVALID_SIGNATURE"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "master_key":
                                key_with(keys.key_object(user, "master"), user_id="@someone:localhost")}, "M_INVALID_PARAM"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "master_key":
                                key_with(keys.key_object(user, "master"), usage=["self_signing"])}, "M_INVALID_PARAM"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "master_key": key_with(
        keys.key_object(user, "master"), keys={**keys.key_object(user, "master")["keys"],
                                               **other.key_object(user, "master")["keys"]})}, "M_INVALID_PARAM"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "master_key": key_with(
        keys.key_object(user, "master"), keys={"ed25519:KEYID": cs.public_key(keys.master)})}, "M_INVALID_PARAM"),
    (lambda user, keys, other: {**keys.keys_for_upload(user), "master_key": key_with(
        keys.key_object(user, "master"), keys={"ed25519:not-base64": "not-base64"})}, "M_INVALID_PARAM"),
    (lambda user, keys, other: {"self_signing_key": keys.key_object(user, "self_signing")}, "M_MISSING_PARAM"),
    (lambda user, keys, other: {"master_key": "not an object"}, "M_INVALID_PARAM"),
], ids=["self-signing-by-other-master", "user-signing-unsigned", "self-signing-changed-after-signing",
        "other-user", "wrong-usage", "two-keys", "key-id-not-the-key", "not-a-key", "no-master-key",
        "not-an-object"])
def test_keys_that_do_not_check_out_are_refused_and_nothing_is_kept(server, alice, make_body, errcode):
    keys, other = cs.CrossSigningKeys(), cs.CrossSigningKeys()
    reply = alice.call("POST", UPLOAD, make_body(alice.user_id, keys, other))
    assert (reply.status, reply.json["errcode"]) == (400, errcode)
    assert stored_cross_signing(server, alice) == {}
    set_up(alice)  # still the first upload: no authentication needed


def test_the_switch_demands_auth_for_every_upload(server, alice):
    server.control("POST", "/cross_signing/auth", {"always": True})
    try:
        keys = cs.CrossSigningKeys().keys_for_upload(alice.user_id)
        first = alice.call("POST", UPLOAD, keys)
        assert (first.status, first.json["flows"]) == (401, FLOWS)
        assert stored_cross_signing(server, alice) == {}
        assert alice.ok("POST", UPLOAD, {**keys, "auth": password_auth(alice, first.json["session"])}) == {}
        assert alice.call("POST", UPLOAD, keys).status == 401  # the same keys again, too
    finally:
        server.control("POST", "/cross_signing/auth", {"always": False})
    assert alice.ok("POST", UPLOAD, keys) == {}


def test_the_switch_takes_only_true_or_false(server):
    reply = server.request("POST", "/_test/cross_signing/auth", {"always": "yes"}, gateway=False)
    assert (reply.status, reply.json["errcode"]) == (400, "M_INVALID_PARAM")


# --- keys/signatures/upload and keys/query --------------------------------------------------------------

def test_a_device_signed_by_the_self_signing_key_shows_the_signature_to_everyone(server, alice, bob):
    device = upload_device_keys(alice)
    keys = set_up(alice)
    assert not cs.verify_device_chain(query(bob, alice), alice.user_id, alice.device_id)

    signed = keys.sign_device(device)
    assert alice.ok("POST", SIGNATURES, cs.signatures_body(signed)) == {"failures": {}}
    answer = query(bob, alice)
    assert answer["device_keys"][alice.user_id][alice.device_id] == signed
    assert cs.verify_device_chain(answer, alice.user_id, alice.device_id)
    assert alice.ok("POST", SIGNATURES, cs.signatures_body(signed)) == {"failures": {}}  # again: no harm


def test_signatures_of_master_keys_show_only_to_the_signing_user(server, alice, bob, carol):
    alice_device = SigningKey.generate()
    device_keys = cs.sign({"user_id": alice.user_id, "device_id": alice.device_id, "algorithms": [],
                           "keys": {f"ed25519:{alice.device_id}": cs.public_key(alice_device)}},
                          alice.user_id, alice_device, key_id=f"ed25519:{alice.device_id}")
    alice.ok("POST", "/keys/upload", {"device_keys": device_keys})
    alice_keys, bob_keys = set_up(alice), set_up(bob)
    alice_master = query(alice, alice)["master_keys"][alice.user_id]
    bob_master = query(alice, bob)["master_keys"][bob.user_id]

    by_device = cs.sign(alice_master, alice.user_id, alice_device, key_id=f"ed25519:{alice.device_id}")
    by_alice = alice_keys.sign_user(bob_master, alice.user_id)
    assert alice.ok("POST", SIGNATURES, cs.signatures_body(by_device, by_alice)) == {"failures": {}}

    for viewer in (alice, bob, carol):
        masters = query(viewer, alice, bob)["master_keys"]
        assert (masters[alice.user_id] == by_device) is (viewer is alice)
        assert (masters[bob.user_id] == by_alice) is (viewer is alice)
        if viewer is not alice:
            assert masters == {alice.user_id: alice_keys.key_object(alice.user_id, "master"),
                               bob.user_id: bob_keys.key_object(bob.user_id, "master")}


def flip(signature: str) -> str:
    return ("A" if signature[0] != "A" else "B") + signature[1:]


def signed_device_with_broken_signature(alice, keys, device):
    signed = keys.sign_device(device)
    key_id = f"ed25519:{cs.public_key(keys.self_signing)}"
    signed["signatures"][alice.user_id][key_id] = flip(signed["signatures"][alice.user_id][key_id])
    return cs.signatures_body(signed)


@pytest.mark.parametrize("make_body, errcode", [
    (lambda alice, bob, keys, device: signed_device_with_broken_signature(alice, keys, device),
     "M_INVALID_SIGNATURE"),
    (lambda alice, bob, keys, device: cs.signatures_body(cs.sign(device, alice.user_id, keys.user_signing)),
     "M_INVALID_SIGNATURE"),  # the wrong one of her keys
    (lambda alice, bob, keys, device: cs.signatures_body(
        keys.sign_device({**device, "algorithms": ["changed"]})), "M_UNKNOWN"),
    (lambda alice, bob, keys, device: cs.signatures_body(keys.sign_device({**device, "device_id": "NOSUCHDEV"})),
     "M_NOT_FOUND"),
    (lambda alice, bob, keys, device: cs.signatures_body(
        keys.sign_user(cs.CrossSigningKeys().key_object(bob.user_id, "master"), alice.user_id)),
     "M_NOT_FOUND"),  # bob has no cross-signing keys
], ids=["broken-signature", "wrong-key", "changed-device", "unknown-device", "user-without-keys"])
def test_signatures_that_do_not_check_out_are_failures_and_not_kept(server, alice, bob, make_body, errcode):
    device = upload_device_keys(alice)
    keys = set_up(alice)
    body = make_body(alice, bob, keys, device)
    (user_id, signed), = body.items()
    failures = alice.ok("POST", SIGNATURES, body)["failures"]
    key_id = next(iter(signed))
    assert failures[user_id][key_id]["errcode"] == errcode
    assert failures[user_id][key_id]["status"] == (404 if errcode == "M_NOT_FOUND" else 400)
    assert query(bob, alice)["device_keys"][alice.user_id][alice.device_id] == device


def test_signatures_need_the_signing_keys(server, alice, bob):
    device = upload_device_keys(alice)
    set_up(bob)
    mine = cs.CrossSigningKeys()  # never uploaded
    bob_master = query(alice, bob)["master_keys"][bob.user_id]
    bob_master_id = cs.master_key_of(query(alice, bob), bob.user_id)
    body = cs.signatures_body(mine.sign_device(device), mine.sign_user(bob_master, alice.user_id))
    body[bob.user_id]["OTHERKEY"] = body[bob.user_id][bob_master_id]
    failures = alice.ok("POST", SIGNATURES, body)["failures"]
    assert {user: {key: entry["errcode"] for key, entry in keys.items()} for user, keys in failures.items()} == {
        alice.user_id: {alice.device_id: "M_NOT_FOUND"},
        bob.user_id: {bob_master_id: "M_NOT_FOUND", "OTHERKEY": "M_NOT_FOUND"}}


def test_malformed_signature_uploads_are_refused(server, alice):
    reply = alice.call("POST", SIGNATURES, {alice.user_id: {"DEVICE": "not an object"}})
    assert (reply.status, reply.json["errcode"]) == (400, "M_INVALID_PARAM")


# --- device-list changes and logout -----------------------------------------------------------------------

def positions(watchers: list[MatrixUser]) -> dict[str, str]:
    return {user.device_id: user.sync()["next_batch"] for user in watchers}


# Each action gives the watchers' sync positions from just before its last step.

def upload_cross_signing_keys(alice, watchers, bob):
    since = positions(watchers)
    set_up(alice)
    return since


def upload_master_then_user_signing_key(alice, watchers, bob):
    keys = cs.CrossSigningKeys()
    alice.ok("POST", UPLOAD, {"master_key": keys.key_object(alice.user_id, "master")})
    since = positions(watchers)
    alice.ok("POST", UPLOAD, {"user_signing_key": keys.key_object(alice.user_id, "user_signing"),
                              "auth": password_auth(alice)})
    return since


def sign_own_device(alice, watchers, bob):
    device = upload_device_keys(alice)
    keys = set_up(alice)
    since = positions(watchers)
    assert alice.ok("POST", SIGNATURES, cs.signatures_body(keys.sign_device(device)))["failures"] == {}
    return since


def sign_bob(alice, watchers, bob):
    keys = set_up(alice)
    set_up(bob)
    since = positions(watchers)
    master = query(alice, bob)["master_keys"][bob.user_id]
    assert alice.ok("POST", SIGNATURES, cs.signatures_body(keys.sign_user(master, alice.user_id)))["failures"] == {}
    return since


def log_out(alice, watchers, bob):
    since = positions(watchers)
    alice.ok("POST", "/logout", {})
    return since


@pytest.mark.parametrize("action, expected", [
    (upload_cross_signing_keys, {"alice2": {"alice"}, "bob": {"alice"}, "carol": set()}),
    (upload_master_then_user_signing_key, {"alice2": {"alice"}, "bob": set(), "carol": set()}),
    (sign_own_device, {"alice2": {"alice"}, "bob": {"alice"}, "carol": set()}),
    (sign_bob, {"alice2": {"bob"}, "bob": set(), "carol": set()}),
    (log_out, {"alice2": {"alice"}, "bob": {"alice"}, "carol": set()}),
], ids=lambda value: value.__name__ if callable(value) else "")
def test_who_learns_of_a_change(server, alice, bob, carol, action, expected):
    """alice acts on her first device; her second device, bob (in a room with her) and carol (in none)
    watch for the users in their next sync's device_lists.changed."""
    watchers = {"alice2": server.login(localpart(alice)), "bob": bob, "carol": carol}
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/rooms/{room_id}/join", {})

    since = action(alice, list(watchers.values()), bob)
    names = {alice.user_id: "alice", bob.user_id: "bob", carol.user_id: "carol"}
    seen = {name: {names[user_id] for user_id in user.sync(since[user.device_id])["device_lists"]["changed"]}
            for name, user in watchers.items()}
    assert seen == expected


def test_logout_all_is_a_change_for_users_sharing_a_room(server, alice, bob, carol):
    room_id = alice.create_room(invite=[bob.user_id])
    bob.ok("POST", f"/rooms/{room_id}/join", {})
    since = {user.user_id: user.sync()["next_batch"] for user in (bob, carol)}
    alice.ok("POST", "/logout/all", {})
    assert bob.sync(since[bob.user_id])["device_lists"]["changed"] == [alice.user_id]
    assert carol.sync(since[carol.user_id])["device_lists"]["changed"] == []


@pytest.mark.parametrize("ending", ["/logout", "/logout/all"])
def test_a_logged_out_device_is_gone_with_its_keys_and_signatures(server, bob, ending):
    server.create_user(f"leaving{len(ending)}", PASSWORD)
    leaving, staying = server.login(f"leaving{len(ending)}"), server.login(f"leaving{len(ending)}")
    device = upload_device_keys(leaving)
    upload_device_keys(staying)
    leaving.ok("POST", "/keys/upload", {"one_time_keys": {"signed_curve25519:AAAAAQ": {"key": "k"}}})
    keys = set_up(leaving)
    assert leaving.ok("POST", SIGNATURES, cs.signatures_body(keys.sign_device(device)))["failures"] == {}

    leaving.ok("POST", ending, {})
    devices = query(bob, leaving)["device_keys"][leaving.user_id]
    assert leaving.device_id not in devices
    assert (staying.device_id in devices) is (ending == "/logout")
    claimed = bob.ok("POST", "/keys/claim", {"one_time_keys": {leaving.user_id: {leaving.device_id: "signed_curve25519"}}})
    assert claimed["one_time_keys"] == {}
    assert leaving.device_id not in server.control("GET", f"/users/{leaving.user_id}")["devices"]
    # The cross-signing keys belong to the account, not to the device.
    assert cs.master_key_of(query(bob, leaving), leaving.user_id) == cs.public_key(keys.master)
