#!/usr/bin/python3
"""An independent reference of the version-4 request signing, standard library only.

Written from the signing scheme's description, for tests that compare the signer's canonical
request, string to sign and signature bit for bit, and for checking the signatures a stand-in
service recorded.

  v4_reference.py sign CASES.json     one JSON object per case in, one result per case out
  v4_reference.py verify REQS.json    recorded requests in, one verdict per request out

A case (sign): method, url, host (optional: the Host the request is sent with), headers (a list
of [name, value]; a name may come more than once), body_hex (optional), service, region, time
(seconds since the epoch), access_key, secret_key, session_token, presign (bool), expires
(seconds, presigned form), hoist (bool, default true), escape_path (bool, default true),
unsigned_payload (bool). Its result: canonical_request, string_to_sign, signature, signed_headers,
query (the query text the request is sent with), headers (the headers the signing sets, as
[name, value]).

A recorded request (verify): method, target (path and query as on the request line), headers
(list of [name, value]), body_hex, secret_key. Its verdict: ok, and the signature recomputed.
"""

import datetime
import hashlib
import hmac
import json
import sys

ALGORITHM = "ZANTH4-HMAC-SHA256"
TERMINATOR = "zanth4_request"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
UNSIGNED = "UNSIGNED-PAYLOAD"

UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")

NEVER_SIGNED = {b"authorization", b"user-agent", b"x-zthn-trace-id"}

# Headers that stay signed headers in the presigned form (compared in lower case here).
STAYS_SIGNED = {n.lower() for n in [
    "Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Language", "Content-Md5",
    "Content-Type", "Expires", "If-Match", "If-Modified-Since", "If-None-Match", "If-Unmodified-Since",
    "Range", "X-Zth-Acl", "X-Zth-Copy-Source", "X-Zth-Copy-Source-If-Match",
    "X-Zth-Copy-Source-If-Modified-Since", "X-Zth-Copy-Source-If-None-Match",
    "X-Zth-Copy-Source-If-Unmodified-Since", "X-Zth-Copy-Source-Range",
    "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
    "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Key",
    "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Key-Md5", "X-Zth-Grant-Full-Control",
    "X-Zth-Grant-Read", "X-Zth-Grant-Read-Acp", "X-Zth-Grant-Write", "X-Zth-Grant-Write-Acp",
    "X-Zth-Metadata-Directive", "X-Zth-Mfa", "X-Zth-Request-Payer", "X-Zth-Server-Side-Encryption",
    "X-Zth-Server-Side-Encryption-Zanth-Kyr-Key-Id", "X-Zth-Server-Side-Encryption-Customer-Algorithm",
    "X-Zth-Server-Side-Encryption-Customer-Key", "X-Zth-Server-Side-Encryption-Customer-Key-Md5",
    "X-Zth-Storage-Class", "X-Zth-Tagging", "X-Zth-Website-Redirect-Location", "X-Zth-Content-Sha256"]}


def percent(data: bytes, keep_slash: bool) -> bytes:
    out = bytearray()
    for b in data:
        if b in UNRESERVED or (keep_slash and b == 0x2F):
            out.append(b)
        else:
            out += b"%%%02X" % b
    return bytes(out)


def form_unescape(data: bytes):
    """'+' is a blank, %XX a byte; None for a malformed escape."""
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b == 0x2B:
            out.append(0x20)
        elif b == 0x25:
            pair = data[i + 1:i + 3]
            if len(pair) != 2 or any(c not in b"0123456789abcdefABCDEF" for c in pair):
                return None
            out.append(int(pair, 16))
            i += 2
        else:
            out.append(b)
        i += 1
    return bytes(out)


def parse_query(raw: bytes) -> dict:
    """Pairs split at '&' and ';'; empty pairs and undecodable pairs dropped."""
    values = {}
    for pair in raw.replace(b";", b"&").split(b"&"):
        if not pair:
            continue
        name, _, value = pair.partition(b"=")
        name, value = form_unescape(name), form_unescape(value)
        if name is None or value is None:
            continue
        values.setdefault(name, []).append(value)
    return values


def canonical_query(values: dict) -> bytes:
    pairs = []
    for name in sorted(values):
        for value in sorted(values[name]):
            pairs.append(percent(name, False) + b"=" + percent(value, False))
    return b"&".join(pairs)


def split_url(url: bytes):
    """scheme, authority, path, query of scheme://authority/path?query#fragment."""
    scheme, _, rest = url.partition(b"://")
    rest = rest.split(b"#", 1)[0]
    cut = len(rest)
    for sep in (b"/", b"?"):
        at = rest.find(sep)
        if at != -1:
            cut = min(cut, at)
    authority, rest = rest[:cut], rest[cut:]
    path, _, query = rest.partition(b"?")
    return scheme.lower(), authority, path, query


def host_for_header(scheme: bytes, authority: bytes) -> bytes:
    """The host line's value: the authority without a port that is the scheme's default."""
    if authority.startswith(b"["):
        close = authority.find(b"]")
        address, port = authority[1:close], authority[close + 2:] if authority[close + 1:close + 2] == b":" else b""
        if port and (scheme, port) in ((b"http", b"80"), (b"https", b"443")):
            return address
        return authority
    host, _, port = authority.partition(b":")
    if port and (scheme, port) in ((b"http", b"80"), (b"https", b"443")):
        return host
    return authority


def tidy(line: bytes) -> bytes:
    line = line.strip(b" ")
    if b"  " in line:
        while b"  " in line:
            line = line.replace(b"  ", b" ")
    return line


def signing_key(secret: bytes, date: bytes, region: bytes, service: bytes) -> bytes:
    key = hmac.new(b"ZANTH4" + secret, date, hashlib.sha256).digest()
    for part in (region, service, TERMINATOR.encode()):
        key = hmac.new(key, part, hashlib.sha256).digest()
    return key


def canonical_request(method, path, query, headers, host, digest, escape_path):
    """headers: lower-case name -> list of values (host excluded)."""
    names = sorted(set(headers) | {b"host"})
    lines = []
    for name in names:
        value = host if name == b"host" else b",".join(headers[name])
        lines.append(tidy(name + b":" + value))
    signed = b";".join(names)
    if not path:
        path = b"/"
    if escape_path:
        path = percent(path, True)
    text = b"\n".join([method, path, query, b"\n".join(lines) + b"\n", signed, digest])
    return text, signed


def string_to_sign(zthdate: bytes, scope: bytes, creq: bytes) -> bytes:
    return b"\n".join([ALGORITHM.encode(), zthdate, scope, hashlib.sha256(creq).hexdigest().encode()])


def sign(case: dict) -> dict:
    enc = lambda s: s.encode("utf-8")
    when = datetime.datetime.fromtimestamp(case["time"], tz=datetime.timezone.utc)
    zthdate = enc(when.strftime("%Y%m%dT%H%M%SZ"))
    date = zthdate[:8]
    service, region = enc(case["service"]), enc(case["region"])
    presign = case.get("presign", False)
    token = enc(case.get("session_token", ""))
    body = bytes.fromhex(case["body_hex"]) if case.get("body_hex") is not None else None

    scheme, authority, path, raw_query = split_url(enc(case["url"]))
    host = enc(case["host"]) if case.get("host") else authority
    host = host_for_header(scheme, host)
    query = parse_query(raw_query)

    headers = {}
    for name, value in case.get("headers", []):
        headers.setdefault(name.lower().encode(), []).append(enc(value))
    headers.pop(b"host", None)
    added = []

    def set_header(name, value):
        headers[name.lower().encode()] = [value]
        added.append([name, value.decode()])

    scope = b"/".join([date, region, service, TERMINATOR.encode()])
    if presign:
        query[b"X-Zth-Algorithm"] = [ALGORITHM.encode()]
        if token:
            query[b"X-Zth-Security-Token"] = [token]
        else:
            query.pop(b"X-Zth-Security-Token", None)
        query[b"X-Zth-Date"] = [zthdate]
        query[b"X-Zth-Expires"] = [str(int(case["expires"])).encode()]
        query[b"X-Zth-Credential"] = [enc(case["access_key"]) + b"/" + scope]
    else:
        if token:
            set_header("X-Zth-Security-Token", token)
        else:
            headers.pop(b"x-zth-security-token", None)
        set_header("X-Zth-Date", zthdate)

    given = headers.get(b"x-zth-content-sha256", [b""])[0]
    if given:
        digest = given
    else:
        storage = case["service"] in ("storix", "storix-object-lumo")
        send = case.get("unsigned_payload", False) or storage or case["service"] == "rimevault"
        if case.get("unsigned_payload", False) or (presign and storage):
            digest = UNSIGNED.encode()
            send = not (presign and storage)
        elif body is None:
            digest = EMPTY_SHA256.encode()
        else:
            digest = hashlib.sha256(body).hexdigest().encode()
        if send:
            set_header("X-Zth-Content-Sha256", digest)

    signed_headers = {n: v for n, v in headers.items() if n not in NEVER_SIGNED}
    if presign and case.get("hoist", True):
        for name, vals in list(signed_headers.items()):
            if name.startswith(b"x-zth-") and name.decode() not in STAYS_SIGNED and \
                    not name.startswith(b"x-zth-meta-") and not name.startswith(b"x-zth-object-lock-"):
                # The query keeps the header's name as the request carries it.
                original = next(n for n, _ in case["headers"] if n.lower().encode() == name)
                query[enc(original)] = vals
                del signed_headers[name]
    names = sorted(set(signed_headers) | {b"host"})
    if presign:
        query[b"X-Zth-SignedHeaders"] = [b";".join(names)]
    canon_query = canonical_query(query)
    creq, signed = canonical_request(enc(case["method"]), path, canon_query, signed_headers, host, digest,
                                     case.get("escape_path", True))
    to_sign = string_to_sign(zthdate, scope, creq)
    key = signing_key(enc(case["secret_key"]), date, region, service)
    signature = hmac.new(key, to_sign, hashlib.sha256).hexdigest()
    sent_query = canon_query
    if presign:
        sent_query += b"&X-Zth-Signature=" + signature.encode()
    else:
        added.append(["Authorization", "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
            ALGORITHM, case["access_key"], scope.decode(), signed.decode(), signature)])
    return {
        "name": case.get("name", ""),
        "canonical_request": creq.decode("utf-8", "surrogateescape"),
        "string_to_sign": to_sign.decode(),
        "signature": signature,
        "signed_headers": signed.decode(),
        "query": sent_query.decode(),
        "headers": sorted(added),
    }


def verify(rec: dict) -> dict:
    """Recomputes the signature of a request as a service received it."""
    enc = lambda s: s.encode("utf-8")
    headers = {}
    for name, value in rec["headers"]:
        headers.setdefault(name.lower().encode(), []).append(enc(value))
    auth = headers.get(b"authorization", [b""])[0].decode()
    if not auth.startswith(ALGORITHM + " "):
        return {"ok": False, "why": "no signature"}
    parts = dict(p.strip().split("=", 1) for p in auth[len(ALGORITHM) + 1:].split(","))
    access, date, region, service, terminator = parts["Credential"].split("/")
    signed = parts["SignedHeaders"].encode().split(b";")
    zthdate = headers.get(b"x-zth-date", [b""])[0]
    path, _, raw_query = enc(rec["target"]).partition(b"?")
    body = bytes.fromhex(rec.get("body_hex") or "")
    digest = headers.get(b"x-zth-content-sha256", [b""])[0] or hashlib.sha256(body).hexdigest().encode()
    host = headers.get(b"host", [b""])[0]
    chosen = {n: headers.get(n, []) for n in signed if n != b"host"}
    creq, _ = canonical_request(enc(rec["method"]), path, canonical_query(parse_query(raw_query)), chosen, host,
                                digest, rec.get("escape_path", True))
    scope = b"/".join([enc(date), enc(region), enc(service), enc(terminator)])
    to_sign = string_to_sign(zthdate, scope, creq)
    key = signing_key(enc(rec["secret_key"]), enc(date), enc(region), enc(service))
    want = hmac.new(key, to_sign, hashlib.sha256).hexdigest()
    return {"ok": hmac.compare_digest(want, parts["Signature"]) and zthdate[:8] == enc(date),
            "signature": want, "access_key": access}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("sign", "verify"):
        sys.exit(__doc__)
    with open(sys.argv[2], encoding="utf-8") as f:
        items = json.load(f)
    do = sign if sys.argv[1] == "sign" else verify
    json.dump([do(item) for item in items], sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
