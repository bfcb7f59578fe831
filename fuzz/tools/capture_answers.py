"""Records real homeserver answers as fuzz seeds: the AI account's sync responses through a direct
chat's life, the log-in and provisioning answers, and a matrix-nio device's keys as keys/query serves
them. Runs the project's test homeserver; writes into the corpus folders given by the first argument
(fuzz/corpus). Run with Debian's /usr/bin/python3."""
import asyncio
import json
import sys
import tempfile
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[2] / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from homeserver import nio_client  # noqa: E402
from homeserver.testing import CLIENT_PREFIX, MatrixUser, running_homeserver  # noqa: E402


def content_type(reply) -> str:
    return next((value for name, value in reply.headers if name.lower() == "content-type"), "")


class Corpus:
    def __init__(self, root: Path):
        self.root = root

    def write(self, target: str, name: str, data: bytes) -> None:
        folder = self.root / target
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)

    def answer(self, target: str, name: str, kind: str, reply) -> None:
        """An HTTP answer in the form the answer targets read: "<kind> <status>", the content type, the body."""
        head = f"{kind} {reply.status}\n{content_type(reply)}\n".encode()
        self.write(target, name, head + reply.raw)


def sync_raw(user: MatrixUser, since: str | None, **params: str):
    query = "&".join(f"{k}={v}" for k, v in {"since": since, "timeout": "0", **params}.items() if v is not None)
    reply = user.call("GET", f"/sync?{query}")
    if reply.status != 200:
        raise RuntimeError(f"sync answered {reply.status}: {reply.raw!r}")
    return reply.raw, reply.json["next_batch"]


async def nio_device_keys(hs, username: str) -> None:
    """A matrix-nio device of `username` logs in and uploads its keys."""
    with tempfile.TemporaryDirectory() as store:
        client = nio_client.make_client(hs.url, hs.gateway_key, f"@{username}:{hs.server_name}", store_path=store)
        try:
            await nio_client.login(client, "secret")
            await nio_client.sync(client)
        finally:
            await client.close()


def main() -> None:
    corpus = Corpus(Path(sys.argv[1]))
    with running_homeserver("--server-name", "localhost") as hs:
        hs.create_user("owner")
        hs.create_user("totp", totp_secret=True)

        login = hs.request("POST", CLIENT_PREFIX + "/login", {
            "type": "m.login.password", "identifier": {"type": "m.id.user", "user": "owner"}, "password": "secret"})
        corpus.answer("provisioning_answer", "login-ok", "login", login)
        for name, user, password, extra in [("login-wrong-password", "owner", "nope", {}),
                                            ("login-totp-required", "totp", "secret", {}),
                                            ("login-totp-invalid", "totp", "secret", {"totp_code": "000000"})]:
            reply = hs.request("POST", CLIENT_PREFIX + "/login", {
                "type": "m.login.password", "identifier": {"type": "m.id.user", "user": user},
                "password": password, **extra})
            corpus.answer("provisioning_answer", name, "login", reply)

        owner_token = login.json["access_token"]
        provisioned = hs.request("POST", "/_zelvo/ai/provision", token=owner_token)
        corpus.answer("provisioning_answer", "provision-ok", "provision", provisioned)
        ai = MatrixUser(hs, provisioned.json["user_id"], provisioned.json["access_token"], "")
        refused = hs.request("POST", "/_zelvo/ai/provision", token=ai.token)
        corpus.answer("provisioning_answer", "provision-refused", "provision", refused)
        unknown = hs.request("POST", "/_zelvo/ai/provision", token="not-a-token")
        corpus.answer("provisioning_answer", "provision-unknown-token", "provision", unknown)

        owner = MatrixUser(hs, login.json["user_id"], owner_token, login.json["device_id"])
        raw, since = sync_raw(ai, None)
        corpus.write("sync_response", "hs-01-initial", raw)

        room = owner.create_room(preset="trusted_private_chat", is_direct=True, invite=[ai.user_id], name="Fuzz",
                                 initial_state=[{"type": "m.room.encryption", "state_key": "",
                                                 "content": {"algorithm": "m.megolm.v1.aes-sha2"}}])
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-02-invite", raw)

        ai.ok("POST", f"/join/{room}", {})
        owner.send_text(room, "Hallo **KI**, wie geht's?")
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-03-join", raw)

        owner.ok("PUT", f"/rooms/{room}/state/m.room.topic", {"topic": "Thema"})
        owner.ok("PUT", f"/rooms/{room}/typing/{owner.user_id}", {"typing": True, "timeout": 3000})
        owner.send_text(room, "Zweite Nachricht")
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-04-messages", raw)

        asyncio.run(nio_device_keys(hs, "owner"))
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-05-device-lists", raw)
        served = owner.ok("POST", "/keys/query", {"device_keys": {owner.user_id: []}})
        for keys in served["device_keys"][owner.user_id].values():
            if "signatures" in keys:
                corpus.write("signed_json", "nio-device-keys", json.dumps(keys, ensure_ascii=False).encode())

        ai.ok("PUT", f"/user/{ai.user_id}/account_data/m.direct", {owner.user_id: [room]})
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-06-account-data", raw)

        raw, _ = sync_raw(ai, None, full_state="true")
        corpus.write("sync_response", "hs-07-full-state", raw)

        ai.ok("POST", f"/rooms/{room}/leave", {})
        raw, since = sync_raw(ai, since)
        corpus.write("sync_response", "hs-08-left", raw)


if __name__ == "__main__":
    main()
