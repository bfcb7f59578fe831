import base64

import pytest

from homeserver import totp

RFC_SECRET = base64.b32encode(b"12345678901234567890").decode()  # the SHA-1 key of RFC 6238's appendix B
STEP_MIDDLE = 37037036 * 30 + 15


@pytest.mark.parametrize("unix_time, code", [
    # RFC 6238 lists 8 digits; a 6-digit code is their last six.
    (59, "287082"),
    (1111111109, "081804"),
    (1111111111, "050471"),
    (1234567890, "005924"),
    (2000000000, "279037"),
    (20000000000, "353130"),
])
def test_codes_match_the_rfc_6238_vectors(unix_time, code):
    assert totp.code_at(RFC_SECRET, unix_time) == code


@pytest.mark.parametrize("drift_steps, accepted", [(-2, False), (-1, True), (0, True), (1, True), (2, False)])
def test_verify_accepts_one_step_of_drift_either_way(drift_steps, accepted):
    code = totp.code_at(RFC_SECRET, STEP_MIDDLE + drift_steps * totp.STEP_SECONDS)
    assert totp.verify(RFC_SECRET, code, unix_time=STEP_MIDDLE) is accepted


@pytest.mark.parametrize("code", ["", "28708", "2870820", "abcdef", "２８７０８２"])
def test_verify_rejects_malformed_codes_without_failing(code):
    assert totp.verify(RFC_SECRET, code, unix_time=59) is False


@pytest.mark.parametrize("spelling", [
    "NBSWY3DPEB3W64TMMQ======",
    "NBSWY3DPEB3W64TMMQ",
    "nbswy3dpeb3w64tmmq",
    "NBSW Y3DP EB3W 64TM MQ",
])
def test_secret_spellings_of_authenticator_apps_are_equivalent(spelling):
    assert totp.decode_secret(spelling) == b"hello world"
    assert totp.code_at(spelling, STEP_MIDDLE) == totp.code_at("NBSWY3DPEB3W64TMMQ======", STEP_MIDDLE)


def test_new_secrets_are_unpadded_base32_of_160_bits_and_differ():
    first, second = totp.new_secret(), totp.new_secret()
    assert first != second
    assert "=" not in first
    assert len(totp.decode_secret(first)) == 20
