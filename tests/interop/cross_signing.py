"""Cross-signing for tests that play the owner with matrix-nio, which has none: the owner's master,
self-signing and user-signing keys (PyNaCl), their upload and signatures through the homeserver, and a
check of its own of the chain master key → self-signing key → device, as a client makes it before it
trusts a device. Kept apart from the homeserver's code so that the two cannot share a mistake.

Access to the homeserver: `Access.of(nio_client)` for a logged-in nio client made by
`homeserver.nio_client.make_client`, or `Access(server.url, user.token, server.gateway_key)`."""
import base64
import copy
import json
import secrets
from dataclasses import dataclass

import aiohttp
from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey

GATEWAY_HEADER = "X-ZELVO-Auth"
CLIENT_PREFIX = "/_matrix/client/v3"
REQUEST_TIMEOUT_S = 30
USAGES = ("master", "self_signing", "user_signing")


# --- signed JSON --------------------------------------------------------------------------------------

def _base64(data: bytes) -> str:
    return base64.b64encode(data).decode().rstrip("=")


def _unbase64(text: str) -> bytes:
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def canonical_json(obj) -> bytes:
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()


def _signed_part(obj: dict) -> dict:
    return {name: value for name, value in obj.items() if name not in ("signatures", "unsigned")}


def public_key(key: SigningKey) -> str:
    return _base64(bytes(key.verify_key))


def sign(obj: dict, user_id: str, key: SigningKey, key_id: str | None = None) -> dict:
    """A copy of `obj` with the signature of `user_id` by `key` added (key ID `ed25519:<public key>`)."""
    signed = copy.deepcopy(obj)
    signature = key.sign(canonical_json(_signed_part(obj))).signature
    signed.setdefault("signatures", {}).setdefault(user_id, {})[key_id or f"ed25519:{public_key(key)}"] = \
        _base64(signature)
    return signed


def verify(obj: dict, user_id: str, key_id: str, public: str) -> bool:
    try:
        signature = obj["signatures"][user_id][key_id]
        VerifyKey(_unbase64(public)).verify(canonical_json(_signed_part(obj)), _unbase64(signature))
    except (KeyError, TypeError, ValueError, BadSignatureError):
        return False
    return True


# --- the owner's keys -----------------------------------------------------------------------------------

class CrossSigningKeys:
    """Master, self-signing and user-signing keys, from random seeds unless given."""

    def __init__(self, seeds: tuple[bytes, bytes, bytes] | None = None):
        seeds = seeds or tuple(secrets.token_bytes(32) for _ in USAGES)
        self.master, self.self_signing, self.user_signing = (SigningKey(seed) for seed in seeds)

    def key_object(self, user_id: str, usage: str) -> dict:
        """The public cross-signing key of one usage; all but the master key signed by the master key."""
        key = getattr(self, usage)
        obj = {"user_id": user_id, "usage": [usage], "keys": {f"ed25519:{public_key(key)}": public_key(key)}}
        return obj if usage == "master" else sign(obj, user_id, self.master)

    def keys_for_upload(self, user_id: str) -> dict:
        """The body of keys/device_signing/upload (without `auth`)."""
        return {f"{usage}_key": self.key_object(user_id, usage) for usage in USAGES}

    def sign_device(self, device_keys: dict) -> dict:
        """The device keys (as keys/query gives them) signed by the self-signing key of their user."""
        return sign(device_keys, device_keys["user_id"], self.self_signing)

    def sign_user(self, master_key: dict, signer: str) -> dict:
        """Another user's master key (as keys/query gives it) signed by `signer`'s user-signing key."""
        return sign(master_key, signer, self.user_signing)


def signatures_body(*signed: dict) -> dict:
    """The body of keys/signatures/upload for signed device keys and master keys."""
    body: dict[str, dict] = {}
    for obj in signed:
        key_id = obj["device_id"] if "device_id" in obj else next(iter(obj["keys"].values()))
        body.setdefault(obj["user_id"], {})[key_id] = obj
    return body


# --- checking what keys/query answers -----------------------------------------------------------------

def _public_key(key, user_id: str, usage: str) -> str | None:
    """The key's one ed25519 public key if it is a key of this user for this usage."""
    if not isinstance(key, dict) or key.get("user_id") != user_id or usage not in (key.get("usage") or []):
        return None
    keys = key.get("keys")
    if not isinstance(keys, dict) or len(keys) != 1:
        return None
    (key_id, public), = keys.items()
    return public if key_id == f"ed25519:{public}" else None


def master_key_of(answer: dict, user_id: str) -> str | None:
    """The user's master public key in a keys/query answer."""
    return _public_key((answer.get("master_keys") or {}).get(user_id), user_id, "master")


def verify_device_chain(answer: dict, user_id: str, device_id: str) -> bool:
    """Whether a keys/query answer shows the device as one its user has cross-signed: the self-signing
    key signed by the master key, the device signed by the self-signing key and by itself."""
    master = master_key_of(answer, user_id)
    self_signing_key = (answer.get("self_signing_keys") or {}).get(user_id)
    self_signing = _public_key(self_signing_key, user_id, "self_signing")
    device = ((answer.get("device_keys") or {}).get(user_id) or {}).get(device_id)
    if master is None or self_signing is None or not isinstance(device, dict):
        return False
    if device.get("user_id") != user_id or device.get("device_id") != device_id:
        return False
    device_key = (device.get("keys") or {}).get(f"ed25519:{device_id}")
    return (verify(self_signing_key, user_id, f"ed25519:{master}", master)
            and isinstance(device_key, str) and verify(device, user_id, f"ed25519:{device_id}", device_key)
            and verify(device, user_id, f"ed25519:{self_signing}", self_signing))


# --- talking to the homeserver ------------------------------------------------------------------------

@dataclass(frozen=True)
class Access:
    url: str
    token: str
    gateway_key: str

    @classmethod
    def of(cls, client) -> "Access":
        """From a logged-in nio AsyncClient that sends the gateway header (homeserver.nio_client.make_client)."""
        return cls(client.homeserver, client.access_token, client.config.custom_headers[GATEWAY_HEADER])


@dataclass
class Answer:
    status: int
    body: dict

    def ok(self) -> dict:
        if self.status != 200:
            raise AssertionError(f"homeserver answered {self.status}: {self.body}")
        return self.body


async def post(access: Access, path: str, body: dict, http: aiohttp.ClientSession | None = None) -> Answer:
    """POST of a JSON body to a client API path (under /_matrix/client/v3) with token and gateway header."""
    headers = {GATEWAY_HEADER: access.gateway_key, "Authorization": f"Bearer {access.token}"}
    if http is None:
        async with aiohttp.ClientSession(timeout=aiohttp.ClientTimeout(total=REQUEST_TIMEOUT_S)) as own:
            return await post(access, path, body, own)
    async with http.post(access.url + CLIENT_PREFIX + path, json=body, headers=headers) as response:
        return Answer(response.status, await response.json(content_type=None))


async def upload_keys(access: Access, body: dict, *, password: str | None = None,
                      http: aiohttp.ClientSession | None = None) -> Answer:
    """keys/device_signing/upload; with a password, a demand for user-interactive authentication is
    answered once with it (m.login.password for the user the master key names)."""
    answer = await post(access, "/keys/device_signing/upload", body, http)
    if answer.status != 401 or "flows" not in answer.body or password is None:
        return answer
    user_id = body["master_key"]["user_id"]
    auth = {"type": "m.login.password", "identifier": {"type": "m.id.user", "user": user_id},
            "password": password, "session": answer.body.get("session")}
    return await post(access, "/keys/device_signing/upload", {**body, "auth": auth}, http)


async def upload_signatures(access: Access, signed: dict, http: aiohttp.ClientSession | None = None) -> Answer:
    """keys/signatures/upload of a body made by `signatures_body`; failures are in the answer's body."""
    return await post(access, "/keys/signatures/upload", signed, http)


async def query_keys(access: Access, *user_ids: str, http: aiohttp.ClientSession | None = None) -> dict:
    """keys/query for all devices of the users; the answer as it came."""
    return (await post(access, "/keys/query", {"device_keys": {user_id: [] for user_id in user_ids}}, http)).ok()


async def cross_sign_own_device(access: Access, keys: CrossSigningKeys, user_id: str, device_id: str,
                                http: aiohttp.ClientSession | None = None) -> dict:
    """Signs one of the user's devices, as keys/query shows it, with the self-signing key; gives the failures."""
    device = (await query_keys(access, user_id, http=http))["device_keys"][user_id][device_id]
    return (await upload_signatures(access, signatures_body(keys.sign_device(device)), http)).ok()["failures"]
