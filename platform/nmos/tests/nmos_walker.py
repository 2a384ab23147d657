#!/usr/bin/python3
"""Walks the IS-04 v1.3 Node API and the IS-05 v1.1 Connection API of a node and validates every
answer against the AMWA schemas.

Either against a running node (--url http://10.231.0.1:8181) or against the test host program,
which it starts on a free loopback port (--host-program PATH); with the host program, --checks adds
the HTTP rules (CORS, OPTIONS, trailing slash, 405, 413, 431, 400) and that the ids survive a
restart of the program, and PATCHes the Connection API: every body it sends is checked against
the stage schema first, and the node must accept exactly the valid ones the constraints allow.
Run with Debian's /usr/bin/python3 and python3-jsonschema. A missing
schema folder fails, never skips. Exit status 0 only when every check passed.
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import urllib.parse

import jsonschema

LISTS = {
    "devices": ("devices.json", "device.json"),
    "sources": ("sources.json", "source.json"),
    "flows": ("flows.json", "flow.json"),
    "senders": ("senders.json", "sender.json"),
    "receivers": ("receivers.json", "receiver.json"),
}
BASE = "/x-nmos/node/v1.3/"
CONNECTION = "/x-nmos/connection/v1.1/"
IS05 = "is-05-v1.1"


class Walker:
    def __init__(self, host, port, schemas):
        self.host, self.port = host, port
        self.schemas = schemas
        self.folder = os.path.join(schemas, "is-04-v1.3")
        for folder in (self.folder, os.path.join(schemas, IS05)):
            if not os.path.isdir(folder):
                raise SystemExit(f"nmos_walker: no schema folder {folder}")
        self.passed, self.failed = 0, 0

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            data = response.read()
            return response.status, dict((k.lower(), v) for k, v in response.getheaders()), data
        finally:
            conn.close()

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAILED: {what}")

    def schema_error(self, document, schema_name, api="is-04-v1.3"):
        """None when the document is valid, else the validator's message. Formats (ipv4,
        ipv6) are checked too."""
        folder = os.path.join(self.schemas, api)
        with open(os.path.join(folder, schema_name)) as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver("file://" + os.path.abspath(folder) + "/", schema)
        try:
            jsonschema.Draft4Validator(schema, resolver=resolver,
                                       format_checker=jsonschema.FormatChecker()).validate(document)
            return None
        except jsonschema.ValidationError as error:
            return f"{error.message} at {list(error.absolute_path)}"

    def validate(self, document, schema_name, what, api="is-04-v1.3"):
        error = self.schema_error(document, schema_name, api)
        self.check(error is None, f"{what} against {schema_name}: {error}")

    def get_json(self, path):
        status, _, data = self.request("GET", path)
        self.check(status == 200, f"GET {path} answers 200, not {status}")
        return json.loads(data) if status == 200 else None

    def walk(self, require_members=False):
        """Validates every path; returns the ids it saw. require_members: every list but the
        receivers has members (the host program's sample records)."""
        for path, expected in (("/", ["x-nmos/"]), ("/x-nmos/", ["node/", "connection/"]),
                               ("/x-nmos/node/", ["v1.3/"])):
            self.check(self.get_json(path) == expected, f"GET {path} lists {expected}")
        base = self.get_json(BASE)
        if base is not None:
            self.validate(base, "nodeapi-base.json", f"GET {BASE}")
        node = self.get_json(BASE + "self")
        ids = {}
        if node is not None:
            self.validate(node, "node.json", "GET self")
            ids["self"] = [node.get("id")]
        for name, (list_schema, item_schema) in LISTS.items():
            items = self.get_json(BASE + name)
            if items is None:
                continue
            self.validate(items, list_schema, f"GET {name}")
            if require_members:
                self.check(len(items) > 0, f"{name} is not empty")
            ids[name] = sorted(item["id"] for item in items)
            for item in items:
                one = self.get_json(f"{BASE}{name}/{item['id']}")
                if one is not None:
                    self.validate(one, item_schema, f"GET {name}/{item['id']}")
                    self.check(one == item, f"{name}/{item['id']} equals its list entry")
        for path in (BASE + "senders/00000000-0000-4000-8000-000000000000", BASE + "senders/not-a-uuid",
                     BASE + "nothing", "/x-nmos/query/v1.3/"):
            status, _, data = self.request("GET", path)
            self.check(status == 404, f"GET {path} answers 404, not {status}")
            if status == 404:
                self.validate(json.loads(data), "error.json", f"404 of {path}")
        return ids

    def walk_connection(self, ids, require_files=False):
        """Validates every path of the Connection API; its senders and receivers are the
        Node API's, and each sender's manifest_href names its transportfile. require_files: every
        sender serves an SDP file (the host program's sample senders all have an enabled leg)."""
        self.check(self.get_json("/x-nmos/connection/") == ["v1.1/"], "GET /x-nmos/connection/ lists v1.1/")
        for path, schema in (("", "connectionapi-base.json"), ("single/", "connectionapi-single.json"),
                             ("bulk/", "connectionapi-bulk.json")):
            listing = self.get_json(CONNECTION + path)
            if listing is not None:
                self.validate(listing, schema, f"GET {CONNECTION}{path}", IS05)
        for kind, is04 in (("senders", "senders"), ("receivers", "receivers")):
            listing = self.get_json(f"{CONNECTION}single/{kind}/")
            if listing is None:
                continue
            self.check(sorted(listing) == sorted(f"{i}/" for i in ids.get(is04, [])),
                       f"single/{kind}/ lists the Node API's {is04}")
            singular = kind[:-1]
            for entry in listing:
                path = f"{CONNECTION}single/{kind}/{entry}"
                base = self.get_json(path)
                if base is not None:
                    self.validate(base, f"connectionapi-{singular}.json", f"GET {path}", IS05)
                for leaf, schema in (("constraints", "constraints-schema.json"),
                                     ("staged", f"{singular}-response-schema.json"),
                                     ("active", f"{singular}-response-schema.json"),
                                     ("transporttype", "transporttype-response-schema.json")):
                    document = self.get_json(path + leaf)
                    if document is not None:
                        self.validate(document, schema, f"GET {path}{leaf}", IS05)
                if kind == "senders":
                    sender = self.get_json(f"{BASE}senders/{entry.rstrip('/')}")
                    if sender is not None:
                        manifest = urllib.parse.urlparse(sender.get("manifest_href") or "").path
                        self.check(manifest == path + "transportfile",
                                   f"manifest_href {manifest} names {path}transportfile")
                    status, headers, data = self.request("GET", path + "transportfile")
                    if status == 200:
                        self.check(headers.get("content-type", "").startswith("application/sdp"),
                                   f"{path}transportfile is application/sdp")
                        self.check(data.startswith(b"v=0\r\n") and b"\r\nm=" in data,
                                   f"{path}transportfile is SDP with media: {data[:80]!r}")
                    else:
                        self.check(not require_files, f"GET {path}transportfile answers 200, not {status}")
                        self.check(status == 404, f"GET {path}transportfile answers 200 or 404, not {status}")
                        self.validate(json.loads(data), "error.json", f"404 of {path}transportfile", IS05)
        status, _, data = self.request("GET", f"{CONNECTION}single/senders/00000000-0000-4000-8000-000000000000/")
        self.check(status == 404, f"an unknown sender answers 404, not {status}")
        if status == 404:
            self.validate(json.loads(data), "error.json", "404 of an unknown sender", IS05)

    def patch(self, kind, resource_id, body, accepted_by_constraints=True):
        """PATCHes staged with body (a JSON value or raw bytes); the node must accept it exactly
        when the stage schema and the constraints do. Returns the answer's JSON when accepted."""
        singular = kind[:-1]
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        valid = not isinstance(body, bytes) and self.schema_error(body, f"{singular}-stage-schema.json", IS05) is None
        path = f"{CONNECTION}single/{kind}/{resource_id}/staged"
        status, _, data = self.request("PATCH", path, body=raw, headers={"Content-Type": "application/json"})
        expected = valid and accepted_by_constraints
        self.check((status in (200, 202)) == expected,
                   f"PATCH {kind[:-1]} {raw[:120]!r}: schema-valid {valid}, answered {status}")
        answer = json.loads(data) if data else None
        if status in (200, 202):
            self.validate(answer, f"{singular}-response-schema.json", f"PATCH answer of {raw[:60]!r}", IS05)
            self.validate(answer["activation"], "activation-response-schema.json", "its activation", IS05)
            return answer
        self.check(status == 400, f"a refused PATCH answers 400, not {status}")
        if answer is not None:
            self.validate(answer, "error.json", f"400 of {raw[:60]!r}", IS05)
        return None

    def connection_checks(self, ids):
        sender, receiver = ids["senders"][0], ids["receivers"][0]
        before = self.get_json(f"{CONNECTION}single/receivers/{receiver}/staged")
        legs = len(before["transport_params"]) if before else 1
        one = lambda params: [params] + [{}] * (legs - 1)
        for body, constraints_ok in (
                ({"master_enable": True}, True),
                ({"sender_id": sender, "transport_params": one({"multicast_ip": "239.1.2.3",
                                                                "destination_port": 5004})}, True),
                ({"transport_params": one({"destination_port": "auto", "interface_ip": "auto"})}, True),
                ({"transport_file": {"data": "v=0\r\n", "type": "application/sdp"}}, True),
                ({"transport_file": {"data": None, "type": None}}, True),
                ({"activation": {"mode": None}}, True),
                ({"master_enable": "yes"}, True),
                ({"colour": 1}, True),
                ({"sender_id": "abc"}, True),
                ({"transport_params": one({"destination_port": 70000})}, True),
                ({"transport_params": one({"destination_port": 0})}, True),
                ({"transport_params": one({"multicast_ip": "239.1.2"})}, True),
                ({"transport_params": one({"interface_ip": "10.9.9.9"})}, False),
                ({"transport_params": one({"fec_enabled": True})}, False),
                ({"transport_params": one({"ext_colour": 1})}, False),
                ({"activation": {"mode": "activate_scheduled_relative", "requested_time": "abc"}}, True),
                ({"activation": {"mode": "activate_scheduled_relative", "requested_time": "-1:0"}}, True),
                ({"activation": {"mode": "activate_scheduled_absolute"}}, False),
                ({"activation": {"requested_time": "0:0"}}, True),
                ({"transport_file": {"data": "v=0"}}, True),
                ({"transport_file": {"data": "v=0", "type": "text/plain"}}, False),
                ({"transport_file": {"data": "a" * 5000, "type": "application/sdp"}}, False),
                (b"{", True),
                ([], True)):
            self.patch("receivers", receiver, body, constraints_ok)
        answer = self.patch("receivers", receiver, {"master_enable": True,
                                                    "activation": {"mode": "activate_immediate"}})
        if answer is not None:
            self.check(answer["activation"]["mode"] == "activate_immediate", "an immediate activation says so")
        active = self.get_json(f"{CONNECTION}single/receivers/{receiver}/active")
        if active is not None:
            self.validate(active, "receiver-response-schema.json", "active after an activation", IS05)
            self.check(active["sender_id"] == sender and active["transport_params"][0]["multicast_ip"] == "239.1.2.3",
                       "active holds the staged sender and group")
        is04 = self.get_json(f"{BASE}receivers/{receiver}")
        if is04 is not None:
            self.validate(is04, "receiver.json", "the IS-04 receiver after an activation")
            self.check(is04["subscription"] == {"sender_id": sender, "active": True},
                       f"the IS-04 subscription follows the activation: {is04['subscription']}")
        sender_staged = self.get_json(f"{CONNECTION}single/senders/{sender}/staged")
        sender_legs = len(sender_staged["transport_params"]) if sender_staged else 1
        for body, constraints_ok in (
                ({"transport_params": [{"destination_ip": "239.9.9.9"}] + [{}] * (sender_legs - 1),
                  "master_enable": False}, True),
                ({"transport_params": [{"destination_ip": "auto", "source_port": "auto"}] + [{}] * (sender_legs - 1)},
                 True),
                ({"receiver_id": None}, True),
                ({"sender_id": None}, True),
                ({"transport_params": [{"multicast_ip": "239.1.1.1"}] + [{}] * (sender_legs - 1)}, True)):
            self.patch("senders", sender, body, constraints_ok)
        scheduled = self.patch("senders", sender, {"activation": {"mode": "activate_scheduled_relative",
                                                                  "requested_time": "3600:0"}})
        if scheduled is not None:
            status, _, _ = self.request("PATCH", f"{CONNECTION}single/senders/{sender}/staged",
                                        body=b'{"master_enable": true}', headers={"Content-Type": "application/json"})
            self.check(status == 423, f"a PATCH while an activation is pending answers 423, not {status}")
            self.patch("senders", sender, {"activation": {"mode": None}})
        for kind, entries in (("receivers", [{"id": receiver, "params": {"master_enable": False}},
                                             {"id": "00000000-0000-4000-8000-000000000000",
                                              "params": {"master_enable": False}}]),
                              ("senders", [{"id": sender, "params": {"master_enable": True}}])):
            self.validate(entries, f"bulk-{kind[:-1]}-post-schema.json", f"bulk {kind} body", IS05)
            status, _, data = self.request("POST", f"{CONNECTION}bulk/{kind}", body=json.dumps(entries).encode(),
                                           headers={"Content-Type": "application/json"})
            self.check(status == 200, f"bulk {kind} answers 200, not {status}")
            if status == 200:
                results = json.loads(data)
                self.validate(results, "bulk-response-schema.json", f"bulk {kind} answer", IS05)
                self.check([r["code"] for r in results] == ([200, 404] if kind == "receivers" else [200]),
                           f"bulk {kind} results {results}")
        status, _, data = self.request("PATCH", f"{CONNECTION}single/receivers/{receiver}/staged",
                                       body=b"x" * (70 * 1024))
        self.check(status == 413, f"a 70 KiB PATCH answers 413, not {status}")

    def http_checks(self):
        status, headers, data = self.request("GET", BASE + "self")
        self.check(headers.get("access-control-allow-origin") == "*", "CORS origin header on GET")
        self.check("access-control-allow-methods" in headers, "CORS methods header on GET")
        status, headers, data = self.request("OPTIONS", BASE + "senders")
        self.check(status == 200 and headers.get("access-control-allow-origin") == "*", f"OPTIONS answers 200 with CORS, not {status}")
        with_slash = self.request("GET", BASE + "senders/")
        without = self.request("GET", BASE + "senders")
        self.check(with_slash[0] == 200 and with_slash[2] == without[2], "senders with and without trailing slash")
        status, headers, data = self.request("POST", BASE + "senders", body=b"{}",
                                             headers={"Content-Type": "application/json"})
        self.check(status == 405, f"POST senders answers 405, not {status}")
        if status == 405:
            self.validate(json.loads(data), "error.json", "405 body")
            self.check(headers.get("access-control-allow-origin") == "*", "CORS header on 405")
        status, _, data = self.request("PUT", BASE + "self", body=b"x" * (70 * 1024))
        self.check(status == 413, f"a 70 KiB body answers 413, not {status}")
        status, _, data = self.request("GET", BASE + "self", headers={"X-Padding": "p" * (9 * 1024)})
        self.check(status == 431, f"a 9 KiB header answers 431, not {status}")
        if status == 431:
            self.validate(json.loads(data), "error.json", "431 body")
        status = self.raw(b"GARBAGE\r\n\r\n")
        self.check(status.startswith(b"HTTP/1.1 400"), f"a malformed request answers 400, not {status[:40]!r}")

    def raw(self, request):
        import socket
        with socket.create_connection((self.host, self.port), timeout=10) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data  # the server closed the connection
                data += chunk


def start_host(program):
    process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        process.kill()
        raise SystemExit(f"nmos_walker: the host program said {line}")
    return process, int(line[1])


def stop_host(process):
    process.stdin.close()
    if process.wait(timeout=30) != 0:
        raise SystemExit(f"nmos_walker: the host program exited with {process.returncode}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url")
    parser.add_argument("--host-program")
    parser.add_argument("--schemas", required=True)
    parser.add_argument("--checks", action="store_true")
    parser.add_argument("--expect-label")
    parser.add_argument("--dump", help="folder to write each resource list to, as <name>.json")
    args = parser.parse_args()

    if args.url:
        url = urllib.parse.urlparse(args.url)
        walker = Walker(url.hostname, url.port or 80, args.schemas)
        walker.walk_connection(walker.walk())
        if args.dump:
            for name in LISTS:
                with open(os.path.join(args.dump, name + ".json"), "w") as f:
                    json.dump(walker.get_json(BASE + name), f)
        if args.expect_label is not None:
            node = walker.get_json(BASE + "self")
            walker.check(node is not None and node.get("label") == args.expect_label,
                         f"self's label is {args.expect_label!r}")
    else:
        process, port = start_host(args.host_program)
        walker = Walker("127.0.0.1", port, args.schemas)
        try:
            ids = walker.walk(require_members=True)
            walker.walk_connection(ids, require_files=True)
            if args.checks:
                walker.http_checks()
                walker.connection_checks(ids)
        finally:
            stop_host(process)
        if args.checks:
            process, port = start_host(args.host_program)
            try:
                walker.port = port
                again = Walker("127.0.0.1", port, args.schemas).walk(require_members=True)
                walker.check(ids == again, "ids equal after a restart of the host program")
            finally:
                stop_host(process)
    print(f"{walker.passed} passed, {walker.failed} failed")
    return 0 if walker.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
