"""Ed25519 signatures on JSON objects as Matrix makes them: over the canonical JSON of the object without
its `signatures` and `unsigned` members, keys and signatures in unpadded base64."""
import base64
import json

from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

UNSIGNED_MEMBERS = ("signatures", "unsigned")


def canonical_json(value) -> bytes:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True, allow_nan=False).encode()


def signed_part(obj: dict) -> dict:
    return {name: value for name, value in obj.items() if name not in UNSIGNED_MEMBERS}


def decode_base64(text) -> bytes:
    """Padded or not, as clients differ; ValueError for anything else."""
    if not isinstance(text, str):
        raise ValueError("not a text")
    return base64.b64decode(text + "=" * (-len(text) % 4), validate=True)


def is_public_key(text) -> bool:
    try:
        return len(decode_base64(text)) == 32
    except ValueError:
        return False


def verify(obj: dict, user_id: str, key_id: str, public_key: str) -> bool:
    """Whether `obj` carries a valid signature of `user_id` under `key_id`, made with `public_key`."""
    signatures = obj.get("signatures")
    by_user = signatures.get(user_id) if isinstance(signatures, dict) else None
    signature = by_user.get(key_id) if isinstance(by_user, dict) else None
    if not isinstance(signature, str):
        return False
    try:
        VerifyKey(decode_base64(public_key)).verify(canonical_json(signed_part(obj)), decode_base64(signature))
    except (ValueError, TypeError, BadSignatureError):  # nacl's own ValueError derives from the builtin
        return False
    return True
