"""The owner-side helper of the interoperability tests (tests/interop/cross_signing.py): its chain check
tells a cross-signed device from one that is not, and with a real nio device the whole round through
this server holds, with signatures libolm agrees with."""
import asyncio
import copy

import olm
import pytest
from nacl.signing import SigningKey
from nio.api import Api

from homeserver import nio_client

from .owner_helper import cross_signing as cs

USER, DEVICE = "@owner:localhost", "OWNERDEV"
ROUND_BOUND_S = 60


def answer_for(keys: cs.CrossSigningKeys, device_key: SigningKey) -> dict:
    """A keys/query answer in which the device is cross-signed as it should be."""
    device = cs.sign({"user_id": USER, "device_id": DEVICE, "algorithms": ["m.megolm.v1.aes-sha2"],
                      "keys": {f"curve25519:{DEVICE}": "Y3VydmU", f"ed25519:{DEVICE}": cs.public_key(device_key)}},
                     USER, device_key, key_id=f"ed25519:{DEVICE}")
    return {"device_keys": {USER: {DEVICE: keys.sign_device(device)}},
            "master_keys": {USER: keys.key_object(USER, "master")},
            "self_signing_keys": {USER: keys.key_object(USER, "self_signing")}}


def tamper_device_key(answer, keys, other):
    answer["device_keys"][USER][DEVICE]["keys"][f"curve25519:{DEVICE}"] = "b3RoZXI"


def self_signing_by_other_master(answer, keys, other):
    bare = {k: v for k, v in keys.key_object(USER, "self_signing").items() if k != "signatures"}
    answer["self_signing_keys"][USER] = cs.sign(bare, USER, other.master)


def self_signing_usage_master(answer, keys, other):
    bare = {**keys.key_object(USER, "self_signing"), "usage": ["master"]}
    answer["self_signing_keys"][USER] = cs.sign({k: v for k, v in bare.items() if k != "signatures"}, USER, keys.master)


def master_usage_self_signing(answer, keys, other):
    answer["master_keys"][USER]["usage"] = ["self_signing"]


def device_signed_by_other_self_signing_key(answer, keys, other):
    device = answer["device_keys"][USER][DEVICE]
    device["signatures"][USER].pop(f"ed25519:{cs.public_key(keys.self_signing)}")
    answer["device_keys"][USER][DEVICE] = other.sign_device(device)


def device_self_signature_dropped(answer, keys, other):
    answer["device_keys"][USER][DEVICE]["signatures"][USER].pop(f"ed25519:{DEVICE}")


def no_master_key(answer, keys, other):
    del answer["master_keys"]


def untouched(answer, keys, other):
    pass


@pytest.mark.parametrize("change, verified", [
    (untouched, True),
    (tamper_device_key, False),
    (self_signing_by_other_master, False),
    (self_signing_usage_master, False),
    (master_usage_self_signing, False),
    (device_signed_by_other_self_signing_key, False),
    (device_self_signature_dropped, False),
    (no_master_key, False),
], ids=lambda value: value.__name__ if callable(value) else "")
def test_the_chain_check_accepts_only_an_intact_chain(change, verified):
    keys, other = cs.CrossSigningKeys(), cs.CrossSigningKeys()
    answer = answer_for(keys, SigningKey.generate())
    change(answer, keys, other)
    assert cs.verify_device_chain(answer, USER, DEVICE) is verified
    assert cs.verify_device_chain(answer, USER, "OTHERDEV") is False


def test_keys_for_upload_and_signatures_agree_with_libolm():
    keys = cs.CrossSigningKeys()
    body = keys.keys_for_upload(USER)
    assert {member: obj["usage"] for member, obj in body.items()} == {
        "master_key": ["master"], "self_signing_key": ["self_signing"], "user_signing_key": ["user_signing"]}
    master = cs.master_key_of({"master_keys": {USER: body["master_key"]}}, USER)
    assert master == cs.public_key(keys.master)
    for member in ("self_signing_key", "user_signing_key"):
        obj = copy.deepcopy(body[member])
        signature = obj.pop("signatures")[USER][f"ed25519:{master}"]
        olm.ed25519_verify(master, Api.to_canonical_json(obj), signature)  # raises if libolm disagrees


async def owner_round(server, store_dir) -> dict:
    """A nio device of a fresh owner: publishes its keys, the owner sets up cross-signing through the helper,
    is asked for the password on a replacement, and signs the device."""
    server.create_user("cs-owner", "owner-pw")
    client = nio_client.make_client(server.url, server.gateway_key, "cs-owner", store_path=str(store_dir))
    try:
        await nio_client.login(client, "owner-pw")
        await nio_client.sync(client)  # uploads the device keys libolm signed
        access = cs.Access.of(client)
        first, replacement = cs.CrossSigningKeys(), cs.CrossSigningKeys()
        assert (await cs.upload_keys(access, first.keys_for_upload(client.user_id))).ok() == {}
        refused = await cs.upload_keys(access, replacement.keys_for_upload(client.user_id))
        accepted = await cs.upload_keys(access, replacement.keys_for_upload(client.user_id), password="owner-pw")
        before = await cs.query_keys(access, client.user_id)
        failures = await cs.cross_sign_own_device(access, replacement, client.user_id, client.device_id)
        after = await cs.query_keys(access, client.user_id)
        return {"user_id": client.user_id, "device_id": client.device_id, "keys": replacement,
                "refused": refused, "accepted": accepted, "before": before, "failures": failures, "after": after}
    finally:
        await client.close()


def test_an_owner_cross_signs_a_real_nio_device_through_the_server(server, tmp_path):
    outcome = asyncio.run(asyncio.wait_for(owner_round(server, tmp_path), ROUND_BOUND_S))
    user_id, device_id = outcome["user_id"], outcome["device_id"]
    assert (outcome["refused"].status, outcome["refused"].body["flows"]) == (401, [{"stages": ["m.login.password"]}])
    assert (outcome["accepted"].status, outcome["failures"]) == (200, {})
    assert cs.master_key_of(outcome["after"], user_id) == cs.public_key(outcome["keys"].master)
    assert not cs.verify_device_chain(outcome["before"], user_id, device_id)
    assert cs.verify_device_chain(outcome["after"], user_id, device_id)

    device = copy.deepcopy(outcome["after"]["device_keys"][user_id][device_id])
    device.pop("unsigned", None)
    signatures = device.pop("signatures")[user_id]
    self_signing = cs.public_key(outcome["keys"].self_signing)
    olm.ed25519_verify(self_signing, Api.to_canonical_json(device), signatures[f"ed25519:{self_signing}"])
