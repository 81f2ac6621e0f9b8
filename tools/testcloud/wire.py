"""The cloud API's wire format, as the cloud side sees it: the signed sorted query,
the encrypted request body and the encrypted, signed reply. Pure functions."""
import base64
import binascii
import hashlib
import hmac
import json

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_key(key):
    """The AES-128 key: the first 16 bytes of the key, a shorter one filled with zeros."""
    return key.encode("latin-1")[:16].ljust(16, b"\0")


def aes_encrypt(key, data):
    """AES-128-ECB with PKCS#7 padding."""
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(aes_key(key)), modes.ECB()).encryptor()
    return enc.update(padded) + enc.finalize()


def aes_decrypt(key, data):
    """The inverse of aes_encrypt; ValueError on a bad length or padding."""
    if not data or len(data) % 16:
        raise ValueError("cipher text length %d" % len(data))
    dec = Cipher(algorithms.AES(aes_key(key)), modes.ECB()).decryptor()
    padded = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def split_query(query):
    """The query's parameters as (key, value) pairs in the order sent; values are
    taken as sent, without percent-decoding, split at the first "="."""
    pairs = []
    for part in query.split("&") if query else []:
        key, _, value = part.partition("=")
        pairs.append((key, value))
    return pairs


def query_sign(params, key):
    """Lower-case hex MD5 over each parameter sorted by key as "key=value||", then the key.
    params: (key, value) pairs without "sign"."""
    text = "".join("%s=%s||" % (k, v) for k, v in sorted(params, key=lambda p: p[0].encode("latin-1")))
    return hashlib.md5((text + key).encode("latin-1")).hexdigest()


def check_sign(pairs, key):
    """Verdict on a request's sign: "ok", "missing" or "bad"."""
    signs = [v for k, v in pairs if k == "sign"]
    if len(signs) != 1:
        return "missing" if not signs else "bad"
    expected = query_sign([p for p in pairs if p[0] != "sign"], key)
    return "ok" if hmac.compare_digest(signs[0].encode("latin-1"), expected.encode()) else "bad"


def query_in_order(pairs):
    """Whether the parameters came sorted by key with "sign" last."""
    keys = [k for k, _ in pairs]
    if not keys or keys[-1] != "sign":
        return False
    rest = [k.encode("latin-1") for k in keys[:-1]]
    return rest == sorted(rest)


def encrypt_body(key, text):
    """A request body as the device sends it: "data=" and the upper-case hex cipher text."""
    return "data=" + aes_encrypt(key, text.encode("utf-8")).hex().upper()


def decrypt_body(key, form):
    """The plaintext of a form body "data=HEX"; ValueError when it is not one."""
    fields = dict(p.partition("=")[::2] for p in form.split("&") if p)
    if "data" not in fields:
        raise ValueError("no data field")
    try:
        cipher = binascii.unhexlify(fields["data"])
    except (binascii.Error, ValueError) as err:
        raise ValueError("data is not hex: %s" % err) from None
    return aes_decrypt(key, cipher).decode("utf-8")


def reply_sign(result_b64, t, key):
    """Hex of bytes 4 to 11 of MD5("result=" + result + "||t=" + t + "||" + key)."""
    text = "result=%s||t=%d||%s" % (result_b64, t, key)
    return hashlib.md5(text.encode("latin-1")).hexdigest()[8:24]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def plain_reply(t, result=None, error=None, error_msg=None, has_result=True):
    """The plain reply object: success with "result", or failure with "errorCode"."""
    reply = {"success": error is None, "t": t}
    if error is None:
        if has_result:
            reply["result"] = result
    else:
        reply["errorCode"] = error
        if error_msg is not None:
            reply["errorMsg"] = error_msg
    return reply


def seal_reply(key, t, plain_text):
    """The reply as sent: {"result": Base64 of the cipher text, "t": t, "sign": sign}."""
    result = base64.b64encode(aes_encrypt(key, plain_text.encode("utf-8"))).decode()
    return {"result": result, "t": t, "sign": reply_sign(result, t, key)}


def open_reply(key, sealed):
    """The plain text inside a sealed reply; ValueError when its sign or cipher is wrong."""
    if reply_sign(sealed["result"], sealed["t"], key) != sealed["sign"]:
        raise ValueError("reply sign")
    return aes_decrypt(key, base64.b64decode(sealed["result"], validate=True)).decode("utf-8")


def file_digest(data, key):
    """The firmware digest the cloud announces: HMAC-SHA-256 under the key over the
    64 upper-case hex characters of the file's SHA-256, as upper-case hex."""
    sha = hashlib.sha256(data).hexdigest().upper()
    return hmac.new(key.encode("latin-1"), sha.encode(), hashlib.sha256).hexdigest().upper()
