"""What the scripted routers share: one HTTP call to the coordinator, the
check of its answer, and the compact JSON the contracts hash."""
import http.client
import json
import sys

ADDR = sys.argv[1]


def call(method, path, bearer=None, body=None):
    conn = http.client.HTTPConnection(ADDR, timeout=30)
    headers = {"Content-Type": "application/json"}
    if bearer is not None:
        headers["Authorization"] = "Bearer " + bearer
    data = None if body is None else (body if isinstance(body, str) else json.dumps(body))
    conn.request(method, path, body=data, headers=headers)
    resp = conn.getresponse()
    text = resp.read().decode()
    conn.close()
    try:
        value = json.loads(text) if text else None
    except ValueError:
        value = text
    return resp.status, value


def expect(step, got, status, code=None):
    st, body = got
    if st != status or (code is not None and (not isinstance(body, dict) or body.get("code") != code)):
        print(f"{step}: want {status} {code or ''}, got {st} {body}")
        sys.exit(1)
    print(f"{step}: {status}" + (f" {code}" if code else ""))
    return body


def compact(value):
    # The shared escapes of the hashed texts.
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    for a, b in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(a, b)
    return text
