"""Cross-signing keys and the signatures made with them, checked and kept the way Synapse does: the keys
as uploaded, later signatures apart from them, merged into what keys/query answers."""
import copy

from . import signing
from .errors import MatrixError, bad_param, not_found

# Request member → usage of the key it carries.
MEMBERS = {"master_key": "master", "self_signing_key": "self_signing", "user_signing_key": "user_signing"}
# Answer member of keys/query → usage.
QUERY_MEMBERS = {"master_keys": "master", "self_signing_keys": "self_signing", "user_signing_keys": "user_signing"}

Signed = tuple[str, str]  # (user the signed object belongs to, device id or public key of the signed key)


def invalid_signature(error: str = "Invalid signature") -> MatrixError:
    return MatrixError(400, "M_INVALID_SIGNATURE", error)


def check_key(key, user_id: str, usage: str, signed_by: str | None = None) -> str:
    """The key's public key, after the checks Synapse makes; with `signed_by`, the master public key
    whose signature the key must carry."""
    keys = key.get("keys") if isinstance(key, dict) else None
    usages = key.get("usage") if isinstance(key, dict) else None
    if (not isinstance(keys, dict) or len(keys) != 1 or key.get("user_id") != user_id
            or not isinstance(usages, list) or usage not in usages):
        raise bad_param(f"Invalid {usage} key")
    (key_id, public), = keys.items()
    # Everyone verifies with the key ID's part after the colon: it has to be the key itself.
    if key_id != f"ed25519:{public}" or not signing.is_public_key(public):
        raise bad_param(f"Invalid {usage} key")
    if signed_by is not None and not signing.verify(key, user_id, f"ed25519:{signed_by}", signed_by):
        raise invalid_signature(f"Invalid signature on {usage} key")
    return public


def public_key_of(key: dict) -> str:
    return next(iter(key["keys"].values()))


def failure(error: MatrixError) -> dict:
    """A failure entry of signatures/upload: the Matrix error form plus what Synapse puts there."""
    return {"errcode": error.errcode, "error": error.error, "status": error.status,
            "message": f"{error.status}: {error.error}"}


def _signatures_of(obj: dict, user_id: str) -> dict:
    signatures = obj.get("signatures")
    by_user = signatures.get(user_id) if isinstance(signatures, dict) else None
    return by_user if isinstance(by_user, dict) else {}


def _matches(signed: dict, stored: dict) -> None:
    if signing.signed_part(signed) != signing.signed_part(stored):
        raise MatrixError(400, "M_UNKNOWN", "Key does not match")


class CrossSigning:
    def __init__(self):
        self.keys: dict[str, dict[str, dict]] = {}  # user → usage → key as uploaded
        # signed object → signing user → key id → signature; only signatures that came after the upload
        self.signatures: dict[Signed, dict[str, dict[str, str]]] = {}

    def key(self, user_id: str, usage: str) -> dict | None:
        return self.keys.get(user_id, {}).get(usage)

    def public_key(self, user_id: str, usage: str) -> str | None:
        key = self.key(user_id, usage)
        return public_key_of(key) if key is not None else None

    def signatures_on(self, signed: Signed, signer: str) -> dict[str, str]:
        return self.signatures.get(signed, {}).get(signer, {})

    def with_signatures(self, obj: dict, signed: Signed, signer: str) -> dict:
        """A copy of `obj` with the later signatures of `signer` merged into its own."""
        result = copy.deepcopy(obj)
        extra = self.signatures_on(signed, signer)
        if extra:
            result.setdefault("signatures", {}).setdefault(signer, {}).update(extra)
        return result

    def forget(self, signed: Signed) -> None:
        self.signatures.pop(signed, None)

    # --- keys/device_signing/upload --------------------------------------------------------------------

    def differs(self, user_id: str, body: dict) -> bool:
        """Whether the upload brings a key that is not stored exactly so; an upload of nothing does not."""
        return any(body[member] != self.key(user_id, usage) for member, usage in MEMBERS.items() if member in body)

    def upload(self, user_id: str, body: dict) -> set[str]:
        """Checks every key before it keeps any; gives the usages stored."""
        if "master_key" in body:
            master = check_key(body["master_key"], user_id, "master")
        else:
            master = self.public_key(user_id, "master")
            if master is None:
                raise MatrixError(400, "M_MISSING_PARAM", "No master key available")
        for member in ("self_signing_key", "user_signing_key"):
            if member in body:
                check_key(body[member], user_id, MEMBERS[member], signed_by=master)

        stored = set()
        for member, usage in MEMBERS.items():
            if member not in body:
                continue
            if usage == "master":
                old = self.public_key(user_id, "master")
                if old is not None and old != master:
                    self.forget((user_id, old))  # signatures of a key that is gone
            self.keys.setdefault(user_id, {})[usage] = copy.deepcopy(body[member])
            stored.add(usage)
        return stored

    # --- keys/signatures/upload --------------------------------------------------------------------------

    def own_signatures(self, user_id: str, signed: dict, devices: dict[str, dict],
                       failures: dict) -> list[tuple[Signed, str, str]]:
        """The user's devices (`devices`: their keys with the signatures so far) signed by their self-signing
        key, and their master key signed by their devices. Gives (signed object, key id, signature) of the
        signatures to keep."""
        accepted: list[tuple[Signed, str, str]] = []
        if not signed:
            return accepted
        self_signing = self.public_key(user_id, "self_signing")
        master = self.public_key(user_id, "master")
        missing = (not_found(f"No self_signing key found for {user_id}") if self_signing is None
                   else not_found(f"No master key found for {user_id}") if master is None
                   else not_found("No device keys found") if not devices else None)
        if missing is not None:
            failures[user_id] = {key_id: failure(missing) for key_id in signed}
            return accepted

        self_signing_id = f"ed25519:{self_signing}"
        for key_id, obj in signed.items():
            try:
                signatures = obj.get("signatures")
                if not isinstance(signatures, dict) or not isinstance(signatures.get(user_id), dict):
                    raise invalid_signature()
                if key_id == master:
                    accepted += self._master_signed_by_devices(user_id, obj, devices)
                    continue
                if self_signing_id not in signatures[user_id]:
                    raise invalid_signature()
                stored = devices.get(key_id)
                if stored is None:
                    raise not_found("Unknown device")
                if self_signing_id in _signatures_of(stored, user_id):
                    continue  # signed already; Synapse keeps the first signature
                _matches(obj, stored)
                if not signing.verify(obj, user_id, self_signing_id, self_signing):
                    raise invalid_signature()
                accepted.append(((user_id, key_id), self_signing_id, signatures[user_id][self_signing_id]))
            except MatrixError as error:
                failures.setdefault(user_id, {})[key_id] = failure(error)
        return accepted

    def _master_signed_by_devices(self, user_id: str, obj: dict,
                                  devices: dict[str, dict]) -> list[tuple[Signed, str, str]]:
        """All of the object's signatures must be valid ones of the user's devices, or none is kept."""
        master_key = self.key(user_id, "master")
        master = public_key_of(master_key)
        accepted = []
        for key_id, signature in obj["signatures"][user_id].items():
            _, _, device_id = key_id.partition(":")
            device_keys = devices.get(device_id, {}).get("keys")
            if not isinstance(device_keys, dict) or key_id not in device_keys:
                raise invalid_signature()  # an unknown device, or none with this key
            _matches(obj, master_key)
            if not signing.verify(obj, user_id, key_id, device_keys[key_id]):
                raise invalid_signature()
            accepted.append(((user_id, master), key_id, signature))
        return accepted

    def others_signatures(self, signer: str, signed: dict[str, dict], failures: dict) -> list[tuple[Signed, str, str]]:
        """Other users' master keys signed by the signer's user-signing key."""
        accepted: list[tuple[Signed, str, str]] = []
        if not signed:
            return accepted
        user_signing = self.public_key(signer, "user_signing")
        if user_signing is None:
            missing = failure(not_found(f"No user_signing key found for {signer}"))
            for target, objects in signed.items():
                failures[target] = {key_id: missing for key_id in objects}
            return accepted

        user_signing_id = f"ed25519:{user_signing}"
        for target, objects in signed.items():
            master_key = self.key(target, "master")
            if master_key is None:
                missing = failure(not_found(f"No master key found for {target}"))
                failures[target] = {key_id: missing for key_id in objects}
                continue
            master = public_key_of(master_key)
            if master not in objects:
                unknown = failure(not_found("Unknown device"))
                failures[target] = {key_id: unknown for key_id in objects}
                continue
            for key_id in objects:
                if key_id != master:  # only the master key of another user can be signed
                    failures.setdefault(target, {})[key_id] = failure(not_found("Unknown device"))
            if user_signing_id in self.signatures_on((target, master), signer):
                continue
            obj = objects[master]
            try:
                _matches(obj, master_key)
                if not signing.verify(obj, signer, user_signing_id, user_signing):
                    raise invalid_signature()
            except MatrixError as error:
                failures.setdefault(target, {})[master] = failure(error)
                continue
            accepted.append(((target, master), user_signing_id, obj["signatures"][signer][user_signing_id]))
        return accepted

    def keep(self, signer: str, accepted: list[tuple[Signed, str, str]]) -> None:
        for signed, key_id, signature in accepted:
            self.signatures.setdefault(signed, {}).setdefault(signer, {})[key_id] = signature

    # --- keys/query ---------------------------------------------------------------------------------------

    def query(self, user_ids, requester: str) -> dict:
        """Everyone sees master and self-signing keys, only the owner a user-signing key; each with the later
        signatures the requester made (a user's own devices' signatures of their master key included)."""
        answer: dict[str, dict] = {member: {} for member in QUERY_MEMBERS}
        for user_id in user_ids:
            for member, usage in QUERY_MEMBERS.items():
                key = self.key(user_id, usage)
                if key is None or (usage == "user_signing" and user_id != requester):
                    continue
                answer[member][user_id] = self.with_signatures(key, (user_id, public_key_of(key)), requester)
        return answer
