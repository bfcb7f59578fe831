"""Time-based one-time passwords (RFC 6238: HMAC-SHA1, 30-second steps, 6 digits)."""
import base64
import hashlib
import hmac
import secrets
import struct
import time

STEP_SECONDS = 30
DIGITS = 6


def new_secret() -> str:
    return base64.b32encode(secrets.token_bytes(20)).decode("ascii").rstrip("=")


def decode_secret(secret: str) -> bytes:
    """Accepts the usual authenticator-app spellings: any case, blanks, missing padding."""
    cleaned = secret.replace(" ", "").upper()
    return base64.b32decode(cleaned + "=" * (-len(cleaned) % 8))


def code_at(secret: str, unix_time: float) -> str:
    counter = int(unix_time // STEP_SECONDS)
    digest = hmac.new(decode_secret(secret), struct.pack(">Q", counter), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return str(value % 10**DIGITS).zfill(DIGITS)


def current_code(secret: str) -> str:
    return code_at(secret, time.time())


def verify(secret: str, code: str, unix_time: float | None = None) -> bool:
    """Accepts the current step and one step either side, for clocks that drift."""
    now = time.time() if unix_time is None else unix_time
    return any(
        hmac.compare_digest(code_at(secret, now + drift * STEP_SECONDS).encode(), code.encode())
        for drift in (-1, 0, 1)
    )
