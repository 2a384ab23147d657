#!/usr/bin/python3
"""Walks the IS-04 v1.3 Node API, the IS-05 v1.1 Connection API and the IS-11 v1.0 Stream
Compatibility API of a node and validates every answer against the AMWA schemas.

Either against a running node (--url http://10.231.0.1:8181) or against the test host program,
which it starts on a free loopback port (--host-program PATH); with the host program, --checks adds
the HTTP rules (CORS, OPTIONS, trailing slash, 405, 413, 431, 400) and that the ids survive a
restart of the program, and PATCHes the Connection API: every body it sends is checked against
the stage schema first, and the node must accept exactly the valid ones the constraints allow;
it also puts sender constraints and base EDIDs (good and bad) through IS-11 and posts private
control requests.
Run with Debian's /usr/bin/python3 and python3-jsonschema. A missing
schema folder fails, never skips. Exit status 0 only when every check passed.
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import time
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
IS11 = "is-11-v1.0"
COMPAT = "/x-nmos/streamcompatibility/v1.0/"
FRAME_WIDTH = "urn:x-nmos:cap:format:frame_width"


def edid(blocks=2, bad_checksum=False):
    """An EDID the unit's EDID library accepts: header, extension count, every checksum."""
    image = bytearray(128 * blocks)
    image[0:8] = b"\x00\xff\xff\xff\xff\xff\xff\x00"
    image[8:10] = b"\x45\x32"
    image[126] = blocks - 1
    if blocks == 2:
        image[128:132] = b"\x02\x03\x04\x00"
    for block in range(blocks):
        image[block * 128 + 127] = (-sum(image[block * 128:block * 128 + 127])) % 256
    if bad_checksum:
        image[-1] = (image[-1] + 1) % 256
    return bytes(image)


def later_version(newer, older):
    """True when newer's "seconds:nanoseconds" version is after older's."""
    def parse(resource):
        try:
            seconds, nanoseconds = str(resource.get("version", "")).split(":")
            return int(seconds), int(nanoseconds)
        except ValueError:
            return None
    a, b = parse(newer), parse(older)
    return a is not None and b is not None and a > b


class Walker:
    def __init__(self, host, port, schemas):
        self.host, self.port = host, port
        self.schemas = schemas
        self.folder = os.path.join(schemas, "is-04-v1.3")
        for folder in (self.folder, os.path.join(schemas, IS05), os.path.join(schemas, IS11)):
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
        for path, expected in (("/", ["x-nmos/"]), ("/x-nmos/", ["node/", "connection/", "streamcompatibility/"]),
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
                    # A resource that changed between the two reads has a later version; one of
                    # the same version must be the same.
                    self.check(one == item or later_version(one, item), f"{name}/{item['id']} equals its list entry")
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

    def walk_compatibility(self, ids, require_members=False):
        """Validates every path of the IS-11 API; its senders and receivers are the Node API's.
        Returns the ids of its lists."""
        self.check(self.get_json("/x-nmos/streamcompatibility/") == ["v1.0/"],
                   "GET /x-nmos/streamcompatibility/ lists v1.0/")
        base = self.get_json(COMPAT)
        if base is not None:
            self.validate(base, "streamcompatibility-api-base.json", f"GET {COMPAT}", IS11)
        found = {}
        for kind in ("inputs", "outputs", "senders", "receivers"):
            listing = self.get_json(COMPAT + kind + "/")
            if listing is None:
                continue
            self.validate(listing, "resource-list.json", f"GET {COMPAT}{kind}/", IS11)
            if require_members:
                self.check(len(listing) > 0, f"{kind} is not empty")
            found[kind] = [entry.rstrip("/") for entry in listing]
            if kind in ("senders", "receivers"):
                self.check(sorted(found[kind]) == sorted(ids.get(kind, [])), f"IS-11 {kind} are the Node API's")
        leaves = {
            "inputs": (("", "input-output-base.json"), ("properties", "input.json"), ("edid", "input-edid-base.json")),
            "outputs": (("", "input-output-base.json"), ("properties", "output.json")),
            "senders": (("", "sender-base.json"), ("constraints", "constraints-base.json"),
                        ("constraints/supported", "constraints_supported.json"),
                        ("constraints/active", "empty_constraints_active.json"), ("inputs", "uuid-list.json"),
                        ("status", "sender-status.json")),
            "receivers": (("", "receiver-base.json"), ("outputs", "uuid-list.json"),
                          ("status", "receiver-status.json")),
        }
        for kind, entries in found.items():
            for entry in entries:
                for leaf, schema in leaves[kind]:
                    path = f"{COMPAT}{kind}/{entry}/{leaf}"
                    document = self.get_json(path)
                    if document is not None:
                        self.validate(document, schema, f"GET {path}", IS11)
                        if schema in ("input.json", "output.json"):
                            self.check(document["id"] == entry, f"{path} has its id")
        for entry in found.get("outputs", []):
            status, _, _ = self.request("GET", f"{COMPAT}outputs/{entry}/edid")
            self.check(status == 204, f"an output's EDID answers 204, not {status}")
        for entry in found.get("inputs", []):
            for leaf in ("edid/base", "edid/effective"):
                status, headers, data = self.request("GET", f"{COMPAT}inputs/{entry}/{leaf}")
                self.check(status == 204 or (status == 200 and headers.get("content-type") == "application/octet-stream"),
                           f"GET {leaf} answers 200 with an EDID or 204, not {status}")
        for path in (COMPAT + "senders/00000000-0000-4000-8000-000000000000/status", COMPAT + "inputs/nothing",
                     COMPAT + "nothing", "/x-nmos/streamcompatibility/v2.0/"):
            status, _, data = self.request("GET", path)
            self.check(status == 404, f"GET {path} answers 404, not {status}")
            if status == 404:
                self.validate(json.loads(data), "error.json", f"404 of {path}", IS11)
        return found

    def send(self, method, path, body=b"", content_type="application/json"):
        return self.request(method, path, body=body, headers={"Content-Type": content_type})

    def refused(self, answer, code, what):
        status, _, data = answer
        self.check(status == code, f"{what} answers {code}, not {status}")
        if status == code and data:
            self.validate(json.loads(data), "error.json", f"{code} of {what}", IS11)

    def compatibility_checks(self, found):
        """Sender constraints on the sample 1920-wide JPEG XS sender and base EDIDs, good and bad."""
        senders = [s for s in found.get("senders", [])
                   if FRAME_WIDTH in (self.get_json(f"{COMPAT}senders/{s}/constraints/supported") or {})
                   .get("parameter_constraints", [])]
        self.check(len(senders) > 0, "a sender supports frame_width")
        if senders:
            sender = f"{COMPAT}senders/{senders[0]}/"
            good = {"constraint_sets": [{FRAME_WIDTH: {"enum": [1920]}}]}
            self.validate(good, "constraints_active.json", "the good constraint body", IS11)
            status, _, data = self.send("PUT", sender + "constraints/active", json.dumps(good).encode())
            self.check(status == 200, f"PUT frame_width [1920] answers 200, not {status}")
            if status == 200:
                self.validate(json.loads(data), "constraints_active.json", "the PUT answer", IS11)
            self.check(self.get_json(sender + "status") == {"state": "constrained"}, "status constrained")
            for body, code in (({"constraint_sets": [{"urn:x-nmos:cap:format:colour": {"enum": [1]}}]}, 400),
                               ({"constraint_sets": [{FRAME_WIDTH: {"enum": []}}]}, 400),
                               ({"constraint_sets": [{FRAME_WIDTH: "1920"}]}, 400),
                               ({"constraint_sets": [{"urn:x-nmos:cap:meta:preference": "high"}]}, 400),
                               ({"constraint_sets": {}}, 400),
                               ({"constraint_sets": [{FRAME_WIDTH: {"enum": [999]}}]}, 422)):
                if code == 422:
                    self.validate(body, "constraints_active.json", "the 422 body is schema-valid", IS11)
                self.refused(self.send("PUT", sender + "constraints/active", json.dumps(body).encode()), code,
                             f"PUT {json.dumps(body)[:80]}")
                self.check(self.get_json(sender + "constraints/active") == good,
                           f"active unchanged after {json.dumps(body)[:60]}")
            status, _, data = self.send("DELETE", sender + "constraints/active")
            self.check(status == 200, f"DELETE active answers 200, not {status}")
            active = self.get_json(sender + "constraints/active")
            if active is not None:
                self.validate(active, "empty_constraints_active.json", "active after DELETE", IS11)
            self.check(self.get_json(sender + "status") == {"state": "unconstrained"}, "status unconstrained")
        for entry in found.get("inputs", []):
            edid_path = f"{COMPAT}inputs/{entry}/edid/"
            image = edid()
            status, _, _ = self.send("PUT", edid_path + "base", image, "application/octet-stream")
            self.check(status == 204, f"PUT of a good base EDID answers 204, not {status}")
            status, _, data = self.request("GET", edid_path + "base")
            self.check(status == 200 and data == image, f"GET base returns the EDID put ({status})")
            # The owner hears of the base EDID on the node's callback thread and sets it effective.
            deadline = time.monotonic() + 20
            while True:
                status, _, data = self.request("GET", edid_path + "effective")
                if (status == 200 and data == image) or time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            self.check(status == 200 and data == image, f"the stored base EDID became effective ({status})")
            for bad, code in ((edid()[:100], 400), (edid() + edid(1), 400), (edid(bad_checksum=True), 400),
                              (b"\x00" * (70 * 1024), 413)):
                self.refused(self.send("PUT", edid_path + "base", bad, "application/octet-stream"), code,
                             f"PUT of a {len(bad)}-byte base EDID")
                status, _, data = self.request("GET", edid_path + "base")
                self.check(status == 200 and data == image, f"the base EDID unchanged after {len(bad)} bytes")
            status, _, _ = self.request("DELETE", edid_path + "base")
            self.check(status == 204, f"DELETE base answers 204, not {status}")
            status, _, _ = self.request("GET", edid_path + "base")
            self.check(status == 204, f"GET base after DELETE answers 204, not {status}")
        # Private control: the host program counts loopback as a peer unit.
        status, _, data = self.send("POST", "/x-nmos-ext/privateCtl", b"ReStartVcuGop", "text/plain")
        self.check(status == 200 and data == b"", f"POST privateCtl answers 200 with no body, not {status}")
        self.refused(self.request("GET", "/x-nmos-ext/privateCtl"), 405, "GET privateCtl")
        self.refused(self.send("POST", "/x-nmos-ext/privateCtl", b"x" * 300, "text/plain"), 413,
                     "a 300-byte privateCtl")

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
        ids = walker.walk()
        walker.walk_connection(ids)
        walker.walk_compatibility(ids)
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
            found = walker.walk_compatibility(ids, require_members=True)
            if args.checks:
                walker.http_checks()
                walker.connection_checks(ids)
                walker.compatibility_checks(found)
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
