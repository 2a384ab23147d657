#!/usr/bin/python3
"""A small IS-04 v1.3 Registration API for the node's tests.

It accepts registrations (201 new, 200 update), deletions (204, 404 unknown) and heartbeats (200,
404 for a node it does not know), validates every POST body against
registrationapi-resource-post-request.json of the AMWA schemas (a failure is recorded and
answered 400), refuses a resource whose parent is not registered (400), and appends every request
to a log of JSON lines: {"t", "method", "path", "status", "type", "id", "valid", "error"}.

It also answers the IS-04 v1.3 Query API's lists (GET /x-nmos/query/v1.3/{nodes,devices,sources,
flows,senders,receivers}) from what was registered, oldest registration first, paged:
"paging.since=N:0" lists the registrations after the N-th, at most "paging.limit" (default 10) of
them and never more than PAGE_MAX (a registry may lower the limit; small, so the tests' lists
take several pages), and a Link header names the next page (rel="next") while there are more.
Query requests go to a log of their own (--query-log), so the request log holds the
registration's requests alone.

Fault mode, read from --mode-file at every request (no file: normal):
  "expire"  the next heartbeat finds the registry emptied (everything forgotten, 404); then normal
  "500"     every request answered 500
  "silent"  requests are read and never answered
With --advertise NAME the stand-in announces itself as "_nmos-register._tcp" over mDNS with
python3-zeroconf (TXT api_proto, api_ver, api_auth and pri from --txt KEY=VALUE ...).

Run with Debian's /usr/bin/python3 and python3-jsonschema. Prints "port N" once it listens and
runs until SIGTERM or SIGINT.
"""
import argparse
import http.server
import json
import os
import re
import signal
import socket
import threading
import time

import jsonschema

BASE = "/x-nmos/registration/v1.3/"
QUERY = "/x-nmos/query/v1.3/"
PAGE_MAX = 2
PARENTS = {"device": "node_id", "source": "device_id", "flow": "source_id", "sender": "device_id",
           "receiver": "device_id"}
PARENT_TYPE = {"device": "node", "source": "device", "flow": "source", "sender": "device", "receiver": "device"}


class Registry:
    def __init__(self, schemas, log_path, mode_path, query_log_path):
        folder = os.path.join(schemas, "is-04-v1.3")
        if not os.path.isdir(folder):
            raise SystemExit(f"nmos_registry_standin: no schema folder {folder}")
        with open(os.path.join(folder, "registrationapi-resource-post-request.json")) as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver("file://" + os.path.abspath(folder) + "/", schema)
        self.validator = jsonschema.Draft4Validator(schema, resolver=resolver)
        self.log_path, self.mode_path, self.query_log_path = log_path, mode_path, query_log_path
        self.lock = threading.Lock()
        self.resources = {}  # (type, id) -> data
        self.order = {}  # (type, id) -> registration count, for the Query API's pages
        self.count = 0

    def mode(self):
        try:
            with open(self.mode_path) as f:
                return f.read().strip()
        except OSError:
            return ""

    def record(self, entry):
        entry["t"] = time.monotonic()
        with open(self.query_log_path if entry.get("type") == "query" else self.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def handle(self, method, path, body):
        """Returns (status, answer body, log entry)."""
        entry = {"method": method, "path": path, "valid": True, "error": "", "type": "", "id": ""}
        mode = self.mode()
        if mode == "500":
            return 500, {"code": 500, "error": "stand-in fault", "debug": None}, entry
        if method == "POST" and path == BASE + "resource":
            try:
                document = json.loads(body)
                self.validator.validate(document)
            except (ValueError, jsonschema.ValidationError) as error:
                entry["valid"] = False
                entry["error"] = getattr(error, "message", str(error))
                return 400, {"code": 400, "error": "invalid", "debug": entry["error"]}, entry
            kind, data = document["type"], document["data"]
            entry["type"], entry["id"] = kind, data["id"]
            parent = PARENTS.get(kind)
            if parent and (PARENT_TYPE[kind], data[parent]) not in self.resources:
                entry["error"] = f"parent {PARENT_TYPE[kind]} {data[parent]} not registered"
                return 400, {"code": 400, "error": entry["error"], "debug": None}, entry
            known = (kind, data["id"]) in self.resources
            self.resources[(kind, data["id"])] = data
            if not known:
                self.count += 1
                self.order[(kind, data["id"])] = self.count
            return (200 if known else 201), data, entry
        match = re.fullmatch(re.escape(BASE) + r"resource/(nodes|devices|sources|flows|senders|receivers)/([0-9a-f-]+)", path)
        if method == "DELETE" and match:
            kind, rid = match.group(1)[:-1], match.group(2)
            entry["type"], entry["id"] = kind, rid
            if self.resources.pop((kind, rid), None) is None:
                return 404, {"code": 404, "error": "not registered", "debug": None}, entry
            return 204, None, entry
        match = re.fullmatch(re.escape(BASE) + r"health/nodes/([0-9a-f-]+)", path)
        if method == "POST" and match:
            entry["type"], entry["id"] = "health", match.group(1)
            if mode == "expire":
                self.resources.clear()
                os.unlink(self.mode_path)
            if ("node", match.group(1)) not in self.resources:
                return 404, {"code": 404, "error": "node not registered", "debug": None}, entry
            return 200, {"health": str(int(time.time()))}, entry
        if method == "GET" and path.startswith(QUERY):
            return self.query(path, entry)
        return 404, {"code": 404, "error": "no such path", "debug": None}, entry

    def query(self, path, entry):
        target, _, query = path.partition("?")
        kind = target[len(QUERY):].strip("/")
        if kind not in ("nodes", "devices", "sources", "flows", "senders", "receivers"):
            return 404, {"code": 404, "error": "no such path", "debug": None}, entry
        params = dict(item.split("=", 1) for item in query.split("&") if "=" in item)
        since = int(params.get("paging.since", "0:0").split(":")[0])
        limit = min(PAGE_MAX, max(1, int(params.get("paging.limit", "10"))))
        items = sorted((seq, key) for key, seq in self.order.items() if key[0] == kind[:-1] and seq > since)
        page = items[:limit]
        entry["type"] = "query"
        if len(items) > limit:
            entry["_headers"] = {"Link": f'<http://registry{QUERY}{kind}?paging.since={page[-1][0]}:0'
                                         f'&paging.limit={limit}>; rel="next"'}
        return 200, [self.resources[key] for _, key in page], entry


def make_handler(registry):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if registry.mode() == "silent":
                registry.record({"method": self.command, "path": self.path, "status": 0, "valid": True,
                                 "error": "", "type": "", "id": ""})
                time.sleep(3600)
                return
            with registry.lock:
                status, answer, entry = registry.handle(self.command, self.path, body)
                headers = entry.pop("_headers", {})
                entry["status"] = status
                registry.record(entry)
            data = b"" if answer is None else json.dumps(answer).encode()
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            if status == 201:
                self.send_header("Location", self.path)
            if data:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_DELETE = serve

    return Handler


def advertise(name, address, port, txt):
    import zeroconf  # only where it is asked for

    info = zeroconf.ServiceInfo("_nmos-register._tcp.local.", f"{name}._nmos-register._tcp.local.",
                                addresses=[socket.inet_aton(address)], port=port, properties=txt,
                                server=f"{name}.local.")
    zc = zeroconf.Zeroconf(interfaces=[address])
    zc.register_service(info)
    return zc, info


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--schemas", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mode-file", required=True)
    parser.add_argument("--query-log", default=os.devnull)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--advertise")
    parser.add_argument("--txt", nargs="*", default=[])
    args = parser.parse_args()

    registry = Registry(args.schemas, args.log, args.mode_file, args.query_log)
    server = http.server.ThreadingHTTPServer((args.address, args.port), make_handler(registry))
    server.daemon_threads = True
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    announced = None
    if args.advertise:
        txt = dict(item.split("=", 1) for item in args.txt)
        announced = advertise(args.advertise, args.address, port, txt)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"port {port}", flush=True)
    stop.wait()
    if announced:
        announced[0].unregister_service(announced[1])
        announced[0].close()
    server.shutdown()


if __name__ == "__main__":
    main()
