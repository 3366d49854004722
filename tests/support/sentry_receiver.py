#!/usr/bin/env python3
"""A loopback error-tracking receiver for tests.

It accepts envelope POSTs the way the service does, parses each one strictly
(header line, item headers with type and length, JSON payloads, the event's
required fields, the service's rules for the release name and tag values)
and appends one JSON record per request to --out:

  {"path", "auth", "user_agent", "content_type", "header", "items", "status", "error"}

"error" is null for a well-formed request, else the first fault found. The
record is written before the answer goes out, so a client that saw the answer
finds the record. The port is printed on standard output once listening.

  --reject N --reject-status S --reject-header "Name: value"
      the first N requests get status S and those headers (then 200)
  --stall
      accept every connection and never answer
"""

import argparse
import http.server
import json
import re
import sys
import threading

HEX32 = re.compile(r"^[0-9a-f]{32}$")
RFC3339_UTC = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|\+00:00)$")
HEX_ADDR = re.compile(r"^0x[0-9a-fA-F]+$")
RELEASE_FORBIDDEN = re.compile(r"[\n\r\t\f/\\]")
PLATFORMS = {"as3", "c", "cfml", "cocoa", "csharp", "elixir", "haskell", "go", "groovy", "java",
             "javascript", "native", "node", "objc", "other", "perl", "php", "python", "ruby"}
LEVELS = {"fatal", "error", "warning", "info", "debug"}


class Malformed(Exception):
    pass


def require(cond, what):
    if not cond:
        raise Malformed(what)


def parse_header_line(line, what):
    require(line == line.strip(b" \t\r"), f"{what}: padded with blanks")
    try:
        value = json.loads(line.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise Malformed(f"{what}: not JSON: {e}")
    require(isinstance(value, dict), f"{what}: not an object")
    return value


def parse_envelope(body):
    """Envelope = Headers { "\\n" Item } [ "\\n" ]; Item = Headers "\\n" Payload."""
    nl = body.find(b"\n")
    head, rest = (body, b"") if nl < 0 else (body[:nl], body[nl + 1:])
    header = parse_header_line(head, "envelope header")
    items = []
    while rest:
        nl = rest.find(b"\n")
        require(nl >= 0, "item header without a line end")
        item_header = parse_header_line(rest[:nl], "item header")
        rest = rest[nl + 1:]
        require(isinstance(item_header.get("type"), str) and item_header["type"], "item without type")
        length = item_header.get("length")
        require(isinstance(length, int) and not isinstance(length, bool) and length >= 0,
                "item without a valid length")
        require(len(rest) >= length, "payload shorter than its length")
        payload, rest = rest[:length], rest[length:]
        if rest:
            require(rest[:1] == b"\n", "payload not followed by a line end")
            rest = rest[1:]
        items.append((item_header, payload))
    return header, items


def check_frames(stacktrace, where):
    require(isinstance(stacktrace, dict), f"{where}: stacktrace not an object")
    frames = stacktrace.get("frames")
    require(isinstance(frames, list) and frames, f"{where}: no frames")
    for frame in frames:
        require(isinstance(frame, dict), f"{where}: frame not an object")
        require(any(k in frame for k in ("filename", "function", "instruction_addr")),
                f"{where}: frame without filename, function or instruction_addr")
        if "instruction_addr" in frame:
            require(isinstance(frame["instruction_addr"], str) and HEX_ADDR.match(frame["instruction_addr"]),
                    f"{where}: bad instruction_addr")
        if "lineno" in frame:
            require(isinstance(frame["lineno"], int) and frame["lineno"] >= 1, f"{where}: bad lineno")
        for key in ("function", "filename", "abs_path"):
            if key in frame:
                require(isinstance(frame[key], str), f"{where}: {key} not a string")


def check_event(event, envelope_header):
    require(isinstance(event, dict), "event not an object")
    require(isinstance(event.get("event_id"), str) and HEX32.match(event["event_id"]), "event_id not 32 hex")
    require(event["event_id"] == envelope_header["event_id"], "event_id differs from the envelope's")
    require(isinstance(event.get("timestamp"), str) and RFC3339_UTC.match(event["timestamp"]),
            "timestamp not RFC 3339 UTC")
    require(event.get("platform") in PLATFORMS, "unknown platform")
    require(event.get("level") in LEVELS, "unknown level")
    if "release" in event:
        release = event["release"]
        require(isinstance(release, str) and release, "release not a text")
        # The service refuses such a release name and drops it from the event.
        require(release == release.strip() and not RELEASE_FORBIDDEN.search(release)
                and release not in (".", "..", "latest") and len(release) <= 200,
                "release breaks the release-name rules")
    if "tags" in event:
        require(isinstance(event["tags"], dict), "tags not an object")
        for key, value in event["tags"].items():
            require(isinstance(value, str), "tag value not a text")
            # The service drops such a tag.
            require(0 < len(key) <= 200 and 0 < len(value) <= 200 and "\n" not in value
                    and value == value.strip(), f"tag {key!r} breaks the tag rules")
    if "user" in event:
        require(isinstance(event["user"], dict), "user not an object")
    exception = event.get("exception")
    require(isinstance(exception, dict), "no exception object")
    values = exception.get("values")
    require(isinstance(values, list) and values, "no exception values")
    ids = set()
    for i, value in enumerate(values):
        where = f"exception {i}"
        require(isinstance(value, dict), f"{where}: not an object")
        require(isinstance(value.get("type"), str) and value["type"], f"{where}: no type")
        require(isinstance(value.get("value"), str), f"{where}: no value")
        if "stacktrace" in value:
            check_frames(value["stacktrace"], where)
        mechanism = value.get("mechanism")
        if mechanism is not None:
            require(isinstance(mechanism, dict) and isinstance(mechanism.get("type"), str),
                    f"{where}: mechanism without type")
            if "exception_id" in mechanism:
                require(isinstance(mechanism["exception_id"], int), f"{where}: exception_id not a number")
                require(mechanism["exception_id"] not in ids, f"{where}: repeated exception_id")
                ids.add(mechanism["exception_id"])
            if "parent_id" in mechanism:
                require(mechanism["parent_id"] in ids or any(
                    (v.get("mechanism") or {}).get("exception_id") == mechanism["parent_id"] for v in values),
                    f"{where}: parent_id names no exception")


def parse_auth(text):
    require(text is not None, "no X-Sentry-Auth header")
    require(text.startswith("Sentry "), "X-Sentry-Auth does not start with 'Sentry '")
    pairs = {}
    for part in text[len("Sentry "):].split(","):
        key, sep, value = part.strip().partition("=")
        require(sep == "=" and key, "X-Sentry-Auth pair without '='")
        pairs[key] = value
    return pairs


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        server = self.server
        if server.options.stall:
            server.stopped.wait()
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record = {
            "path": self.path,
            "auth": None,
            "user_agent": self.headers.get("User-Agent"),
            "content_type": self.headers.get("Content-Type"),
            "header": None,
            "items": [],
            "error": None,
        }
        try:
            opts = server.options
            require(self.path == f"/api/{opts.project}/envelope/", f"wrong path {self.path}")
            require(record["content_type"] == "application/x-sentry-envelope", "wrong content type")
            auth = parse_auth(self.headers.get("X-Sentry-Auth"))
            record["auth"] = auth
            require(auth.get("sentry_version") == "7", "sentry_version is not 7")
            require(auth.get("sentry_key") == opts.public_key, "wrong sentry_key")
            require(auth.get("sentry_client"), "no sentry_client")
            header, items = parse_envelope(body)
            record["header"] = header
            require(isinstance(header.get("event_id"), str) and HEX32.match(header["event_id"]),
                    "envelope event_id not 32 hex")
            require(isinstance(header.get("dsn"), str) and opts.public_key in header["dsn"],
                    "envelope dsn missing or for another key")
            require(isinstance(header.get("sent_at"), str) and RFC3339_UTC.match(header["sent_at"]),
                    "sent_at not RFC 3339 UTC")
            for item_header, payload in items:
                try:
                    parsed = json.loads(payload.decode("utf-8"))
                except (UnicodeDecodeError, json.JSONDecodeError) as e:
                    raise Malformed(f"payload not JSON: {e}")
                record["items"].append({"header": item_header, "payload": parsed})
            events = [i["payload"] for i in record["items"] if i["header"]["type"] == "event"]
            require(len(events) == 1, "not exactly one event item")
            check_event(events[0], header)
        except Malformed as e:
            record["error"] = str(e)

        with server.lock:
            server.count += 1
            reject = server.count <= opts.reject
        status = opts.reject_status if reject else 200
        if record["error"] is not None and not reject:
            status = 400
        record["status"] = status
        with server.lock:
            with open(opts.out, "a", encoding="utf-8") as out:
                out.write(json.dumps(record) + "\n")

        answer = b"{}" if status == 200 else b'{"detail":"rejected"}'
        self.send_response(status)
        if reject:
            for h in opts.reject_header:
                name, _, value = h.partition(":")
                self.send_header(name.strip(), value.strip())
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--out", required=True)
    parser.add_argument("--public-key", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--reject", type=int, default=0)
    parser.add_argument("--reject-status", type=int, default=429)
    parser.add_argument("--reject-header", action="append", default=[])
    parser.add_argument("--stall", action="store_true")
    options = parser.parse_args()

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    except OSError as e:
        print(f"sentry_receiver: cannot listen on port {options.port}: {e}", file=sys.stderr)
        return 1
    server.daemon_threads = True
    server.options = options
    server.lock = threading.Lock()
    server.stopped = threading.Event()
    server.count = 0
    open(options.out, "w").close()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        server.stopped.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
