#!/usr/bin/python3
"""Walks the IS-04 v1.3 Node API of a node and validates every answer against the AMWA schemas.

Either against a running node (--url http://10.231.0.1:8181) or against the test host program,
which it starts on a free loopback port (--host-program PATH); with the host program, --checks adds
the HTTP rules (CORS, OPTIONS, trailing slash, 405, 413, 431, 400) and that the ids survive a
restart of the program. Run with Debian's /usr/bin/python3 and python3-jsonschema. A missing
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


class Walker:
    def __init__(self, host, port, schemas):
        self.host, self.port = host, port
        self.folder = os.path.join(schemas, "is-04-v1.3")
        if not os.path.isdir(self.folder):
            raise SystemExit(f"nmos_walker: no schema folder {self.folder}")
        self.resolver_base = "file://" + os.path.abspath(self.folder) + "/"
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

    def validate(self, document, schema_name, what):
        with open(os.path.join(self.folder, schema_name)) as f:
            schema = json.load(f)
        resolver = jsonschema.RefResolver(self.resolver_base, schema)
        try:
            jsonschema.Draft4Validator(schema, resolver=resolver).validate(document)
            self.check(True, what)
        except jsonschema.ValidationError as error:
            self.check(False, f"{what} against {schema_name}: {error.message} at {list(error.absolute_path)}")

    def get_json(self, path):
        status, _, data = self.request("GET", path)
        self.check(status == 200, f"GET {path} answers 200, not {status}")
        return json.loads(data) if status == 200 else None

    def walk(self, require_members=False):
        """Validates every path; returns the ids it saw. require_members: every list but the
        receivers has members (the host program's sample records)."""
        for path, expected in (("/", ["x-nmos/"]), ("/x-nmos/", ["node/"]), ("/x-nmos/node/", ["v1.3/"])):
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
        walker.walk()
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
            if args.checks:
                walker.http_checks()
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
