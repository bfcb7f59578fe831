"""End-to-end encryption material as a server keeps it: device keys, one-time and fallback keys,
cross-signing keys and signatures, to-device inboxes and the log of device-list changes."""
from collections import defaultdict

from .cross_signing import CrossSigning
from .errors import bad_param
from .stream import Stream

Device = tuple[str, str]  # (user_id, device_id)
DEFAULT_OTK_ALGORITHM = "signed_curve25519"


def _algorithm(key_id: str) -> str:
    algorithm, separator, _ = key_id.partition(":")
    if not separator or not algorithm:
        raise bad_param(f"Key id {key_id!r} must look like <algorithm>:<id>")
    return algorithm


class KeyStore:
    def __init__(self, stream: Stream):
        self._stream = stream
        self.device_keys: dict[str, dict[str, dict]] = defaultdict(dict)  # user → device → keys as uploaded
        self.one_time: dict[Device, dict[str, dict]] = defaultdict(dict)  # key id → key, in upload order
        self.fallback: dict[Device, dict[str, list]] = defaultdict(dict)  # algorithm → [key id, key, used]
        self._inboxes: dict[Device, list[tuple[int, dict]]] = defaultdict(list)
        self._changes: list[tuple[int, str]] = []
        self._held: dict[str, list[tuple[Device, dict]]] = {}  # recipient → messages held back
        self._set_up_cross_signing()

    def _set_up_cross_signing(self) -> None:
        self.cross_signing = CrossSigning()
        # Changes only one user is told of, as Synapse's signature stream: (position, told user, changed user)
        self._private_changes: list[tuple[int, str, str]] = []

    def __setstate__(self, state: dict) -> None:
        self._set_up_cross_signing()  # a state file from before cross-signing has none of it
        self._held = {}
        self.__dict__.update(state)

    # --- keys/upload ------------------------------------------------------------------------------

    def upload(self, device: Device, body: dict) -> dict:
        user_id, device_id = device
        device_keys = body.get("device_keys")
        one_time = body.get("one_time_keys", {})
        fallback = body.get("fallback_keys", {})
        if device_keys is not None and (not isinstance(device_keys, dict)
                                        or device_keys.get("user_id") != user_id
                                        or device_keys.get("device_id") != device_id):
            raise bad_param("device_keys must name the uploading user and device")
        if not isinstance(one_time, dict) or not isinstance(fallback, dict):
            raise bad_param("one_time_keys and fallback_keys must be objects")
        stored = self.one_time[device]
        for key_id, key in one_time.items():  # all checked before anything is stored
            _algorithm(key_id)
            if key_id in stored and stored[key_id] != key:
                raise bad_param(f"One-time key {key_id} already exists with different content")
        for key_id in fallback:
            _algorithm(key_id)

        if device_keys is not None and self.device_keys[user_id].get(device_id) != device_keys:
            self.device_keys[user_id][device_id] = device_keys
            self.device_list_changed(user_id)
        stored.update(one_time)
        for key_id, key in fallback.items():
            current = self.fallback[device].get(_algorithm(key_id))
            if current is None or current[:2] != [key_id, key]:
                self.fallback[device][_algorithm(key_id)] = [key_id, key, False]
        return self.counts(device)

    def counts(self, device: Device) -> dict:
        counts = {DEFAULT_OTK_ALGORITHM: 0}
        for key_id in self.one_time.get(device, {}):
            counts[_algorithm(key_id)] = counts.get(_algorithm(key_id), 0) + 1
        return counts

    def unused_fallback_types(self, device: Device) -> list[str]:
        return sorted(algorithm for algorithm, (_, _, used) in self.fallback.get(device, {}).items() if not used)

    # --- keys/query and keys/claim ------------------------------------------------------------------

    def query(self, requested: dict[str, list[str]], requester: str) -> dict:
        """An empty device list asks for all of the user's devices."""
        device_keys = {}
        for user_id, device_ids in requested.items():
            known = self.signed_devices(user_id)
            device_keys[user_id] = {device_id: keys for device_id, keys in known.items()
                                    if not device_ids or device_id in device_ids}
        return {"device_keys": device_keys, **self.cross_signing.query(requested, requester)}

    def signed_devices(self, user_id: str) -> dict[str, dict]:
        """The user's device keys with the signatures the user made later (by the self-signing key)."""
        return {device_id: self.cross_signing.with_signatures(keys, (user_id, device_id), user_id)
                for device_id, keys in self.device_keys.get(user_id, {}).items()}

    def claim(self, requested: dict[str, dict[str, str]]) -> dict:
        answer: dict[str, dict] = {}
        for user_id, devices in requested.items():
            for device_id, algorithm in devices.items():
                claimed = self._take((user_id, device_id), algorithm)
                if claimed is not None:
                    answer.setdefault(user_id, {})[device_id] = dict([claimed])
        return answer

    def _take(self, device: Device, algorithm: str) -> tuple[str, dict] | None:
        """Each one-time key goes out once; the fallback key stands in, again and again, when none is left."""
        stored = self.one_time.get(device, {})
        for key_id in stored:
            if _algorithm(key_id) == algorithm:
                return key_id, stored.pop(key_id)
        fallback = self.fallback.get(device, {}).get(algorithm)
        if fallback is None:
            return None
        fallback[2] = True
        return fallback[0], fallback[1]

    # --- cross-signing ---------------------------------------------------------------------------------

    def upload_cross_signing(self, user_id: str, body: dict) -> None:
        stored = self.cross_signing.upload(user_id, body)
        # Like Synapse: new master and self-signing keys concern everyone who shares a room with the user,
        # a new user-signing key only the user.
        if stored & {"master", "self_signing"}:
            self.device_list_changed(user_id)
        if "user_signing" in stored:
            self._private_changes.append((self._stream.advance(), user_id, user_id))

    def upload_signatures(self, signer: str, body: dict) -> dict:
        if not all(isinstance(objects, dict) and all(isinstance(obj, dict) for obj in objects.values())
                   for objects in body.values()):
            raise bad_param("Invalid parameter")
        failures: dict[str, dict] = {}
        own = self.cross_signing.own_signatures(signer, body.get(signer, {}), self.signed_devices(signer), failures)
        others = self.cross_signing.others_signatures(
            signer, {user_id: objects for user_id, objects in body.items() if user_id != signer}, failures)
        self.cross_signing.keep(signer, own + others)
        if own:
            self.device_list_changed(signer)
        # Whom a user has signed is the signer's business alone.
        for target in sorted({signed[0] for signed, _, _ in others}):
            self._private_changes.append((self._stream.advance(), signer, target))
        return failures

    # --- to-device messages -------------------------------------------------------------------------

    def send_to_device(self, sender: str, event_type: str, messages: dict, devices_of) -> None:
        pos = self._stream.advance()
        for user_id, per_device in messages.items():
            known = devices_of(user_id)
            for device_id, content in per_device.items():
                targets = known if device_id == "*" else [device_id] if device_id in known else []
                for target in targets:
                    message = {"sender": sender, "type": event_type, "content": content}
                    if user_id in self._held:
                        self._held[user_id].append(((user_id, target), message))
                    else:
                        self._inboxes[(user_id, target)].append((pos, message))

    def hold_to_device(self, user_id: str, hold: bool, discard: bool = False) -> int:
        """Holds back the to-device messages for a user, as a slow path would; releasing delivers them
        in their order, or loses them when told to discard. Gives the number of messages released."""
        if hold:
            self._held.setdefault(user_id, [])
            return 0
        released = self._held.pop(user_id, [])
        if released and not discard:
            pos = self._stream.advance()
            for device, message in released:
                self._inboxes[device].append((pos, message))
        return len(released)

    def inbox(self, device: Device, since: int | None) -> list[dict]:
        """A sync from `since` acknowledges everything delivered up to that position."""
        if device not in self._inboxes:
            return []
        entries = self._inboxes[device]
        if since is not None:
            entries[:] = [entry for entry in entries if entry[0] > since]
        return [message for _, message in entries]

    # --- devices --------------------------------------------------------------------------------------

    def device_list_changed(self, user_id: str) -> None:
        self._changes.append((self._stream.advance(), user_id))

    def users_changed_since(self, pos: int) -> set[str]:
        return {user_id for change_pos, user_id in self._changes if change_pos > pos}

    def private_changes_since(self, told: str, pos: int) -> set[str]:
        return {user_id for change_pos, to, user_id in self._private_changes if to == told and change_pos > pos}

    def remove_device(self, device: Device) -> None:
        user_id, device_id = device
        self.device_keys.get(user_id, {}).pop(device_id, None)
        self.cross_signing.forget(device)
        for table in (self.one_time, self.fallback, self._inboxes):
            table.pop(device, None)
        self.device_list_changed(user_id)
