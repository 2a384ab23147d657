#!/usr/bin/python3
"""A fake peer node for the node's tests: serves an IS-04 v1.3 Node API and an IS-05 v1.1
Connection API from a fixture file, and may advertise itself or register with a registry.

The fixture (peer_fixtures/*.json) holds "node", "devices", "sources", "flows", "senders",
"receivers", "active" (sender id -> IS-05 active) and "transportfiles" (sender id -> SDP); the
texts @ADDRESS@ and @PORT@ become the peer's address and port. At start every resource is
validated against the AMWA schemas (is-04-v1.3 resource schemas, is-05-v1.1
sender-response-schema.json): an invalid fixture stops the script with exit status 2.

Every PATCH of a receiver's "staged" is validated against is-05-v1.1/receiver-stage-schema.json,
answered (200 valid, 400 invalid) and appended to --log as a JSON line {"path", "body", "valid",
"error"}.

Control, a JSON file read at every request and every 100 ms (no file: {}):
  "mode": "huge" (senders answer 20 MiB), "many" (10 000 senders), "invalid" (senders answer
          text that is no JSON), "slow" (every answer after 10 s), "silent" (no answer at all);
          absent: normal
  "advertise": false withdraws the DNS-SD service (a goodbye); true or absent keeps it
  "ver_snd": the TXT ver_snd counter (a change re-announces the service)
  "destinations": {sender id: destination_ip} overriding the fixture's first leg

--advertise: announce "_nmos-node._tcp" with python3-zeroconf on --address.
--register HOST:PORT: register node, devices, sources, flows, senders and receivers with that
IS-04 v1.3 Registration API (and send no heartbeat: the tests are short).
--id-salt TEXT: every UUID of the fixture becomes uuid5(salt, uuid), so two peers of one fixture
differ.

Run with Debian's /usr/bin/python3. Prints "port N" once it listens; runs until SIGTERM/SIGINT.
"""
import argparse
import http.client
import http.server
import json
import os
import re
import signal
import socket
import threading
import time
import uuid

import jsonschema

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
NODE = "/x-nmos/node/v1.3/"
CONNECTION = "/x-nmos/connection/v1.1/"
KINDS = ["devices", "sources", "flows", "senders", "receivers"]


def validator(folder, name):
    with open(os.path.join(folder, name)) as f:
        schema = json.load(f)
    resolver = jsonschema.RefResolver("file://" + os.path.abspath(folder) + "/", schema)
    return jsonschema.Draft4Validator(schema, resolver=resolver)


def load_fixture(path, address, port, salt):
    with open(path) as f:
        text = f.read().replace("@ADDRESS@", address).replace("@PORT@", str(port))
    if salt:
        space = uuid.uuid5(uuid.NAMESPACE_DNS, salt)

        def salted(match):
            new = uuid.uuid5(space, match.group(0))
            return str(new)
        text = UUID_RE.sub(salted, text)
    return json.loads(text)


def check_fixture(fixture, schemas):
    is04 = os.path.join(schemas, "is-04-v1.3")
    is05 = os.path.join(schemas, "is-05-v1.1")
    checks = [("node.json", [fixture["node"]])]
    checks += [(kind[:-1] + ".json", fixture[kind]) for kind in KINDS]
    for name, items in checks:
        check = validator(is04, name)
        for item in items:
            check.validate(item)
    check = validator(is05, "sender-response-schema.json")
    for item in fixture["active"].values():
        check.validate(item)


class Peer:
    def __init__(self, fixture, control_path, log_path, schemas):
        self.fixture = fixture
        self.control_path = control_path
        self.log_path = log_path
        self.stage = validator(os.path.join(schemas, "is-05-v1.1"), "receiver-stage-schema.json")
        self.lock = threading.Lock()
        self.staged = {r["id"]: {} for r in fixture["receivers"]}

    def control(self):
        try:
            with open(self.control_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def senders(self, control):
        mode = control.get("mode")
        if mode == "many":
            template = self.fixture["senders"][0]
            return [dict(template, id=str(uuid.UUID(int=i + 1, version=4))) for i in range(10000)]
        return self.fixture["senders"]

    def active(self, sender_id, control):
        active = json.loads(json.dumps(self.fixture["active"][sender_id]))
        override = control.get("destinations", {}).get(sender_id)
        if override:
            active["transport_params"][0]["destination_ip"] = override
        return active

    def get(self, path):
        """(status, body bytes, content type)"""
        control = self.control()
        if path.rstrip("/") == NODE + "self":
            return 200, self.fixture["node"], None
        for kind in KINDS:
            if path.rstrip("/") == NODE + kind:
                if kind == "senders" and control.get("mode") == "huge":
                    return 200, b"[" + b" " * (20 * 1024 * 1024) + b"]", "application/json"
                if kind == "senders" and control.get("mode") == "invalid":
                    return 200, b"[{\"id\": ", "application/json"
                return 200, self.senders(control) if kind == "senders" else self.fixture[kind], None
        match = re.fullmatch(re.escape(CONNECTION) + r"single/senders/([0-9a-f-]+)/(active|transportfile)/?", path)
        if match and match.group(1) in self.fixture["active"]:
            if match.group(2) == "active":
                return 200, self.active(match.group(1), control), None
            return 200, self.fixture["transportfiles"][match.group(1)].encode(), "application/sdp"
        return 404, {"code": 404, "error": "no such path", "debug": None}, None

    def patch(self, path, body):
        match = re.fullmatch(re.escape(CONNECTION) + r"single/receivers/([0-9a-f-]+)/staged/?", path)
        if not match or match.group(1) not in self.staged:
            return 404, {"code": 404, "error": "no such receiver", "debug": None}
        entry = {"path": path, "body": None, "valid": True, "error": ""}
        try:
            document = json.loads(body)
            entry["body"] = document
            self.stage.validate(document)
        except (ValueError, jsonschema.ValidationError) as error:
            entry["valid"] = False
            entry["error"] = getattr(error, "message", str(error))
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
            if not entry["valid"]:
                return 400, {"code": 400, "error": "invalid", "debug": entry["error"]}
            self.staged[match.group(1)].update(document)
            return 200, self.staged[match.group(1)]


def make_handler(peer):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type=None):
            if isinstance(body, (bytes, bytearray)):
                data = bytes(body)
            else:
                data = json.dumps(body).encode()
                content_type = "application/json"
            self.send_response(status)
            self.send_header("Content-Type", content_type or "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def gate(self):
            mode = peer.control().get("mode")
            if mode == "silent":
                time.sleep(3600)
                return False
            if mode == "slow":
                time.sleep(10)
            return True

        def do_GET(self):
            if self.gate():
                self.answer(*peer.get(self.path))

        def do_PATCH(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            if self.gate():
                self.answer(*peer.patch(self.path, body))

    return Handler


def register(registry, fixture):
    host, port = registry.rsplit(":", 1)
    documents = [("node", fixture["node"])]
    for kind in KINDS:
        documents += [(kind[:-1], item) for item in fixture[kind]]
    for kind, data in documents:
        connection = http.client.HTTPConnection(host, int(port), timeout=5)
        connection.request("POST", "/x-nmos/registration/v1.3/resource", json.dumps({"type": kind, "data": data}),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        connection.close()
        if response.status not in (200, 201):
            raise SystemExit(f"nmos_fake_peer: the registry answered {response.status} to {kind} {data['id']}")


class Advertiser:
    """The "_nmos-node._tcp" service, following the control's advertise and ver_snd."""

    def __init__(self, peer, address, port):
        import zeroconf  # only where it is asked for
        self.zeroconf = zeroconf
        self.peer, self.address, self.port = peer, address, port
        self.zc = zeroconf.Zeroconf(interfaces=[address])
        self.info = None
        self.state = None
        self.update()

    def update(self):
        control = self.peer.control()
        state = (control.get("advertise", True), int(control.get("ver_snd", 0)))
        if state == self.state:
            return
        label = self.peer.fixture["node"]["label"]
        txt = {"api_proto": "http", "api_ver": "v1.3", "api_auth": "false", "ver_slf": "0", "ver_src": "0",
               "ver_flw": "0", "ver_dvc": "0", "ver_snd": str(state[1]), "ver_rcv": "0"}
        info = self.zeroconf.ServiceInfo("_nmos-node._tcp.local.", f"{label}._nmos-node._tcp.local.",
                                         addresses=[socket.inet_aton(self.address)], port=self.port,
                                         properties=txt, server=f"{label}.local.")
        if not state[0]:
            if self.info is not None:
                self.zc.unregister_service(self.info)
                self.info = None
        elif self.info is None:
            self.zc.register_service(info)
            self.info = info
        else:
            self.zc.update_service(info)
            self.info = info
        self.state = state

    def close(self):
        if self.info is not None:
            self.zc.unregister_service(self.info)
        self.zc.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--schemas", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--advertise", action="store_true")
    parser.add_argument("--register")
    parser.add_argument("--id-salt", default="")
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer((args.address, args.port), None)
    server.daemon_threads = True
    port = server.server_address[1]
    fixture = load_fixture(args.fixture, args.address, port, args.id_salt)
    try:
        check_fixture(fixture, args.schemas)
    except jsonschema.ValidationError as error:
        print(f"nmos_fake_peer: the fixture is invalid: {error.message}", flush=True)
        raise SystemExit(2)
    peer = Peer(fixture, args.control, args.log, args.schemas)
    server.RequestHandlerClass = make_handler(peer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if args.register:
        register(args.register, fixture)
    advertiser = Advertiser(peer, args.address, port) if args.advertise else None
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"port {port}", flush=True)
    while not stop.wait(0.1):
        if advertiser:
            advertiser.update()
    if advertiser:
        advertiser.close()
    server.shutdown()


if __name__ == "__main__":
    main()
