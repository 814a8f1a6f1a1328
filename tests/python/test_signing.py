"""Signed receipts: Ed25519 known answers, agreement with an independent implementation (the
`cryptography` package) both ways, the tampering matrix, signed receipts through JSON and every
store, key files and their modes, DSSE envelopes, and the command line."""

import asyncio
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import _quillmere
import quillmere as qm
import quillmere.aio
from conftest import child_env, reseal
from test_sql_stores import pg_url, storage  # noqa: F401  (fixtures)

signing = _quillmere.signing
PREFIX = b"quillmere/receipt-signature/v1\n"

# RFC 8032, section 7.1, TEST 1 to 3: secret key (seed), public key, message, signature.
RFC8032 = [
    ("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
     "5bf5f0595bbe24655141438e7a100b"),
    ("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c38"
     "7b2eaeb4302aeeb00d291612bb0c00"),
    ("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"),
]


def pem(label, der):
    body = base64.encodebytes(der).decode().replace("\n", "")
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)).encode()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def with_sig(receipt, **changes):
    """The receipt with its JSON "sig" fields changed (None: no signature)."""
    document = json.loads(receipt.to_json())
    document["sig"] = None if changes.get("sig", 0) is None else dict(document["sig"] or {}, **changes)
    return qm.receipt_from_json(json.dumps(document))


@pytest.fixture(scope="module")
def key():
    return signing.generate_signing_key_py()


@pytest.fixture(scope="module")
def other_key():
    return signing.generate_signing_key_py()


@pytest.fixture
def signed(key, recorded):
    return qm.sign_receipt(recorded, key)


# ------------------------------------------------------------------ known answers


@pytest.mark.parametrize("seed, public, message, signature", RFC8032, ids=["test1", "test2", "test3"])
def test_rfc8032_vectors(seed, public, message, signature):
    # The keys in the PEM forms of RFC 8410: PKCS#8 and SubjectPublicKeyInfo around the raw bytes.
    private = signing.signing_key_from_pem_py(
        pem("PRIVATE KEY", bytes.fromhex("302e020100300506032b657004220420" + seed)))
    from_pem = signing.public_key_from_pem_py(
        pem("PUBLIC KEY", bytes.fromhex("302a300506032b6570032100" + public)))
    message, signature = bytes.fromhex(message), bytes.fromhex(signature)
    assert private.public_key.raw.hex() == public
    assert private.public_key == from_pem and private.kid == from_pem.kid
    assert private.sign(message) == signature
    assert from_pem.verify(message, signature)
    assert not from_pem.verify(message + b"x", signature)
    assert not from_pem.verify(message, signature[:-1] + bytes([signature[-1] ^ 1]))
    assert not from_pem.verify(message, signature[:63])


def test_signed_bytes_and_signature_record(key, recorded, signed):
    assert qm.signed_message(recorded) == PREFIX + recorded.get_hash().encode()
    sig = json.loads(signed.to_json())["sig"]
    assert list(sig) == ["alg", "kid", "sig"]
    assert sig["alg"] == "ed25519" and sig["kid"] == key.kid
    assert sig["sig"] == b64url(key.sign(qm.signed_message(recorded))) and len(sig["sig"]) == 86
    # Signing leaves the hash alone and is deterministic.
    assert signed.get_hash() == recorded.get_hash() == signed.compute_hash()
    assert qm.sign_receipt(signed, key).to_json() == signed.to_json()



def test_one_key_signs_from_many_threads(key, recorded):
    # Every signature starts from the key's one prepared context: copies of it in several
    # threads at once give each its own correct, repeatable signature.
    theirs = serialization.load_pem_private_key(key.private_key_pem(), None)
    receipts = [qm.record_work(f"w{i}", {"i": i}) for i in range(64)]
    expected = [b64url(theirs.sign(qm.signed_message(r))) for r in receipts * 4]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda r: json.loads(qm.sign_receipt(r, key).to_json())["sig"]["sig"],
                            receipts * 4))
    assert got == expected


# ------------------------------------------------------------------ independent implementation


def test_cryptography_verifies_what_we_sign(key, signed):
    theirs = serialization.load_pem_public_key(key.public_key.pem())
    spki = theirs.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    assert key.kid == hashlib.sha256(spki).hexdigest()
    sig = json.loads(signed.to_json())["sig"]
    theirs.verify(unb64url(sig["sig"]), qm.signed_message(signed))
    with pytest.raises(InvalidSignature):
        theirs.verify(unb64url(sig["sig"]), qm.signed_message(signed) + b" ")
    # And their loader reads our private key file format.
    ours = serialization.load_pem_private_key(key.private_key_pem(), None)
    assert ours.public_key().public_bytes_raw() == key.public_key.raw


def test_we_verify_what_cryptography_signs(recorded):
    theirs = Ed25519PrivateKey.generate()
    public_pem = theirs.public_key().public_bytes(serialization.Encoding.PEM,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    public = signing.public_key_from_pem_py(public_pem)
    receipt = with_sig(recorded, alg="ed25519", kid=public.kid,
                       sig=b64url(theirs.sign(PREFIX + recorded.get_hash().encode())))
    verdict = qm.check_receipt(receipt, qm.Keyring([public]))
    assert (verdict.hash, verdict.signature, verdict.ok(require_signature=True)) == ("valid", "valid", True)
    # Their PKCS#8 key file loads as a signing key with the same key id.
    private_pem = theirs.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption())
    assert signing.signing_key_from_pem_py(private_pem).kid == public.kid


# ------------------------------------------------------------------ tampering


def edited_and_resealed(receipt):
    document = json.loads(receipt.to_json())
    document["cod"] = "sha256:" + "1" * 64
    return reseal(document)


def edited(receipt):
    document = json.loads(receipt.to_json())
    document["cod"] = "sha256:" + "1" * 64
    return qm.receipt_from_json(json.dumps(document))


def moved(receipt, key):
    other = qm.record_work("another", {"x": 1})
    return with_sig(other, **json.loads(receipt.to_json())["sig"])


TAMPERING = {
    # case: (make the receipt, hash, signature, ok(), ok(require_signature=True))
    "intact": (lambda s, k, o: s, "valid", "valid", True, True),
    "body edited, hash recomputed": (lambda s, k, o: edited_and_resealed(s), "valid", "bad", False, False),
    "body edited": (lambda s, k, o: edited(s), "mismatch", "bad", False, False),
    "signature moved to another receipt": (lambda s, k, o: moved(s, k), "valid", "bad", False, False),
    "kid swapped for another trusted key": (lambda s, k, o: with_sig(s, kid=o.kid), "valid", "bad", False, False),
    "kid swapped for an unknown key": (lambda s, k, o: with_sig(s, kid="f" * 64), "valid", "unknown_key", False, False),
    "signed by a key not in the keyring": (lambda s, k, o: qm.sign_receipt(s, signing.generate_signing_key_py()),
                                           "valid", "unknown_key", False, False),
    "truncated": (lambda s, k, o: with_sig(s, sig=json.loads(s.to_json())["sig"]["sig"][:-4]), "valid", "bad", False, False),
    "garbage": (lambda s, k, o: with_sig(s, sig="not base64url!"), "valid", "bad", False, False),
    "padded": (lambda s, k, o: with_sig(s, sig=json.loads(s.to_json())["sig"]["sig"] + "=="), "valid", "bad", False, False),
    "empty": (lambda s, k, o: with_sig(s, sig=""), "valid", "bad", False, False),
    "zeros": (lambda s, k, o: with_sig(s, sig=b64url(bytes(64))), "valid", "bad", False, False),
    "unknown alg": (lambda s, k, o: with_sig(s, alg="rsa"), "valid", "bad", False, False),
    "unsigned": (lambda s, k, o: with_sig(s, sig=None), "valid", "absent", True, False),
}


@pytest.mark.parametrize("case", list(TAMPERING))
def test_tampering_matrix(case, key, other_key, signed):
    make, hash_status, signature_status, ok, ok_required = TAMPERING[case]
    verdict = qm.check_receipt(make(signed, key, other_key), qm.Keyring([key, other_key]))
    assert (verdict.hash, verdict.signature) == (hash_status, signature_status)
    assert (verdict.ok(), verdict.ok(require_signature=True)) == (ok, ok_required)
    assert bool(verdict.problems(True)) != ok_required


def test_without_keyring_only_the_form_is_checked(signed):
    verdict = qm.check_receipt(signed)
    assert verdict.signature == "unknown_key" and verdict.ok() and not verdict.ok(require_signature=True)
    assert qm.check_receipt(with_sig(signed, sig="garbage")).signature == "bad"


def test_keyring_forms_agree(tmp_path, key, signed):
    qm.generate_key(tmp_path / "k" / "signer.pem")  # another key, beside its public key
    (tmp_path / "k" / "ours.pub").write_bytes(key.public_key.pem())
    forms = [qm.Keyring([key]), [key.public_key], str(tmp_path / "k"), tmp_path / "k" / "ours.pub",
             qm.Keyring.from_dir(tmp_path / "k")]
    assert {qm.check_receipt(signed, form).signature for form in forms} == {"valid"}
    assert len(qm.Keyring.from_dir(tmp_path / "k")) == 2  # the private key file is passed over


def test_a_receipt_changed_after_sealing_is_not_signed(key, recorded):
    with pytest.raises(qm.SignatureError, match="does not match its body"):
        qm.sign_receipt(edited(recorded), key)


# ------------------------------------------------------------------ JSON and stores


def test_signed_receipt_survives_json_and_every_store(storage, key):  # noqa: F811
    client = qm.Client(signing_key=key, **storage)
    with qm.trace("signed-trace", client=client):
        with qm.step("extract") as first:
            pass
        with qm.step("load") as second:
            pass
    batch = [qm.record_work("batch", {"i": i}, trace_id="signed-trace") for i in range(3)]
    client.store_receipts(batch)
    stored = {r.get_rid(): r.to_json() for r in client.list_receipts(trace_id="signed-trace")}
    assert len(stored) == 5
    # The step gives the receipt as stored, and every stored receipt is signed by the key.
    for handle in (first, second):
        assert stored[handle.receipt.rid] == handle.receipt.to_json()
    ring = qm.Keyring([key])
    for text in stored.values():
        again = qm.receipt_from_json(text)
        assert again.to_json() == text
        assert qm.check_receipt(again, ring).ok(require_signature=True)


def test_chain_check_reports_signature_faults(tmp_path, key, other_key):
    client = qm.Client(tmp_path / "store", signing_key=key)
    with qm.trace("chain", client=client):
        for name in ("extract", "load"):
            with qm.step(name):
                pass
    assert qm.verify_trace(client, "chain", keyring=[key], require_signature=True).ok
    # An unsigned receipt and one signed by an untrusted key join the trace.
    plain, by_other = qm.Client(tmp_path / "store"), qm.Client(tmp_path / "store", signing_key=other_key)
    plain.store_receipt(qm.record_work("unsigned", {}, trace_id="chain"))
    by_other.store_receipt(qm.record_work("other", {}, trace_id="chain"))
    faults = qm.verify_trace(client, "chain", keyring=[key], require_signature=True).faults
    assert sorted(f.text.split(" ")[0] for f in faults if f.kind == "signature") == ["key", "the"]
    assert [f.kind for f in qm.verify_trace(client, "chain", keyring=[key, other_key]).faults] == []
    keys = tmp_path / "keys"
    keys.mkdir()
    (keys / "signer.pub").write_bytes(key.public_key.pem())
    result = qm_cli("verify", "--trace", "chain", "--store", tmp_path / "store", "--keys", keys, "--require-signature")
    assert result.returncode == 1 and result.stdout.count(" signature: ") == 2


def test_client_keeps_other_signatures_and_copies_byte_for_byte(tmp_path, key, other_key, recorded):
    by_other = qm.sign_receipt(recorded, other_key)
    client = qm.Client(tmp_path / "a", signing_key=key)
    assert client.store_receipt(by_other).to_json() == by_other.to_json()
    target = qm.Client(tmp_path / "b", signing_key=key)
    assert client.copy_receipts_to(target) == 1
    assert [r.to_json() for r in target.list_receipts()] == [by_other.to_json()]
    with pytest.raises(TypeError, match="SigningKey"):
        qm.Client(signing_key="key.pem")


def test_async_wrappers(tmp_path, key, recorded):
    async def run():
        client = quillmere.aio.AsyncClient(tmp_path, signing_key=key)
        stored = await client.store_receipt(recorded)
        return await quillmere.aio.check_receipt(stored, [key]), await quillmere.aio.sign_receipt(recorded, key)

    verdict, signed_again = asyncio.run(run())
    assert verdict.ok(require_signature=True) and qm.check_receipt(signed_again, [key]).ok(True)


# ------------------------------------------------------------------ key files


def test_generated_key_files(tmp_path):
    path = tmp_path / "keys" / "signer.pem"
    old = os.umask(0)  # the creation mode alone keeps the private key private
    try:
        key = qm.generate_key(path)
    finally:
        os.umask(old)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE((tmp_path / "keys" / "signer.pem.pub").stat().st_mode) == 0o644
    assert stat.S_IMODE((tmp_path / "keys").stat().st_mode) == 0o700
    assert path.read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----\n")
    assert not list((tmp_path / "keys").glob(".*"))  # no temporary file left behind
    assert qm.load_signing_key(path).kid == key.kid == qm.load_public_key(str(path) + ".pub").kid
    with pytest.raises(FileExistsError):
        qm.generate_key(path)
    assert qm.load_signing_key(path).kid == key.kid  # not replaced


@pytest.mark.parametrize("mode, allowed", [(0o600, True), (0o400, True), (0o640, False), (0o604, False),
                                           (0o620, False), (0o666, False)])
def test_private_key_file_modes(tmp_path, mode, allowed):
    path = tmp_path / "k.pem"
    qm.generate_key(path)
    os.chmod(path, mode)
    if allowed:
        qm.load_signing_key(path)
    else:
        with pytest.raises(PermissionError, match=f"mode {mode:04o}.*chmod 600"):
            qm.load_signing_key(path)


def test_a_fifo_in_place_of_a_key_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / "k.pem", 0o600)
    for load in (qm.load_signing_key, qm.load_public_key):
        with pytest.raises(ValueError, match="not a regular file"):
            load(tmp_path / "k.pem")


def test_no_key_material_in_reprs_or_errors(tmp_path, key):
    secret_lines = [line for line in key.private_key_pem().decode().splitlines() if "-----" not in line]
    encrypted = Ed25519PrivateKey.generate().private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"passphrase"))
    texts = [repr(key), repr(key.public_key), repr(qm.Client(signing_key=key)), repr(qm.Keyring([key]))]
    for content, mode, load in [(key.private_key_pem(), 0o644, qm.load_signing_key),
                                (key.private_key_pem()[:-40], 0o600, qm.load_signing_key),
                                (encrypted, 0o600, qm.load_signing_key),  # refused, never prompted for
                                (key.private_key_pem(), 0o600, qm.load_public_key)]:
        path = tmp_path / "k.pem"
        path.write_bytes(content)
        os.chmod(path, mode)
        with pytest.raises((ValueError, PermissionError)) as error:
            load(path)
        texts.append(str(error.value))
    for text in texts:
        assert not any(line[:20] in text for line in secret_lines), text


# ------------------------------------------------------------------ DSSE


def test_dsse_envelope_checked_by_cryptography(key, recorded):
    envelope = qm.dsse_envelope(recorded, key)
    payload = base64.b64decode(envelope["payload"])
    ptype = envelope["payloadType"].encode()
    pae = b"DSSEv1 %d %s %d %s" % (len(ptype), ptype, len(payload), payload)
    public = Ed25519PublicKey.from_public_bytes(key.public_key.raw)
    [entry] = envelope["signatures"]
    assert entry["keyid"] == key.kid
    public.verify(base64.b64decode(entry["sig"]), pae)
    # The payload is the receipt signed by the same key, checkable once taken out.
    receipt, check = qm.open_dsse(json.dumps(envelope), [key])
    assert check.signature == "valid" and receipt.to_json() == payload.decode()
    assert qm.check_receipt(receipt, [key]).ok(require_signature=True)


def test_dsse_tampering(key, other_key, recorded):
    envelope = qm.dsse_envelope(recorded, key)
    forged = dict(envelope, payload=base64.b64encode(edited(qm.sign_receipt(recorded, key)).to_json().encode()).decode())
    assert qm.open_dsse(forged, [key])[1].signature == "bad"
    assert qm.open_dsse(envelope, [other_key])[1].signature == "unknown_key"
    assert qm.open_dsse(dict(envelope, signatures=[]), [key])[1].signature == "absent"
    with pytest.raises(ValueError, match="payloadType"):
        qm.open_dsse(dict(envelope, payloadType="text/plain"), [key])


# ------------------------------------------------------------------ command line


def qm_cli(*args):
    return subprocess.run([sys.executable, "-m", "quillmere", *map(str, args)], capture_output=True, text=True,
                          env=child_env(), timeout=120)


def test_cli_key_sign_verify_export(tmp_path):
    store, keys, key = tmp_path / "store", tmp_path / "keys", tmp_path / "keys" / "signer.pem"
    assert qm_cli("key", "new", key).returncode == 0
    rids = [qm_cli("record", w, "--store", store).stdout.split()[0] for w in ("a", "b")]
    assert qm_cli("verify", "--store", store, "--keys", keys).returncode == 0
    unsigned = qm_cli("verify", "--store", store, "--keys", keys, "--require-signature")
    assert unsigned.returncode == 1 and unsigned.stdout.count("the receipt is not signed") == 2
    assert qm_cli("verify", "--store", store, "--require-signature").returncode == 2
    out = qm_cli("sign", "--key", key, "--store", store, rids[0])
    assert out.returncode == 0 and f"signed    {rids[0]}" in out.stdout
    half = qm_cli("verify", "--store", store, "--keys", keys, "--require-signature", "--json")
    lines = {d["rid"]: d for d in map(json.loads, half.stdout.splitlines())}
    assert half.returncode == 1 and lines[rids[0]]["valid"] and lines[rids[0]]["signature"].startswith("valid")
    assert lines[rids[1]]["signature"] == "absent"
    assert qm_cli("sign", "--key", key, "--store", store).returncode == 0
    assert qm_cli("verify", "--store", store, "--keys", keys, "--require-signature").returncode == 0

    envelope = tmp_path / "receipt.dsse.json"
    assert qm_cli("export", "--format", "dsse", "--key", key, "--store", store, rids[1], "-o", envelope).returncode == 0
    assert qm_cli("verify", envelope, "--keys", keys, "--require-signature").returncode == 0
    assert qm_cli("export", "--format", "dsse", "--store", store, rids[1]).returncode == 2  # no --key
    document = json.loads(envelope.read_text())
    document["signatures"][0]["sig"] = base64.b64encode(bytes(64)).decode()
    envelope.write_text(json.dumps(document))
    forged = qm_cli("verify", envelope, "--keys", keys)
    assert forged.returncode == 1 and "DSSE envelope signature bad" in forged.stdout

    # A "sig" the reader drops (not three strings) would read as unsigned: it is bad instead.
    receipt_file = next((store / "receipts").glob("*.json"))
    document = json.loads(receipt_file.read_text())
    document["sig"] = {"alg": "ed25519", "kid": document["sig"]["kid"]}
    receipt_file.write_text(json.dumps(document))
    dropped = qm_cli("verify", receipt_file)
    assert dropped.returncode == 1 and "signature bad" in dropped.stdout

    os.chmod(key, 0o644)
    refused = qm_cli("sign", "--key", key, "--store", store)
    assert refused.returncode == 1 and "chmod 600" in refused.stderr and len(refused.stderr.splitlines()) == 1
