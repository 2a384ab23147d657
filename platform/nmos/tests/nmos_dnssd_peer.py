#!/usr/bin/python3
"""A DNS-SD peer of the node's tests, on python3-zeroconf (never the node's own stack).

Browses a service type on the interface of --address and prints one JSON line per event:
  {"event": "add"|"update", "name", "port", "txt": {...}, "addresses": [...]}
  {"event": "remove", "name"}
Runs until SIGTERM or SIGINT. Run with Debian's /usr/bin/python3.
"""
import argparse
import json
import signal
import socket
import threading

import zeroconf


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True, help="IPv4 address of the interface to browse on")
    parser.add_argument("--type", default="_nmos-node._tcp.local.")
    args = parser.parse_args()

    zc = zeroconf.Zeroconf(interfaces=[args.address])
    lock = threading.Lock()

    def say(document):
        with lock:
            print(json.dumps(document), flush=True)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is zeroconf_module.ServiceStateChange.Removed:
            say({"event": "remove", "name": name})
            return
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            return
        txt = {k.decode(): (v.decode() if v is not None else "") for k, v in info.properties.items()}
        say({"event": "add" if state_change is zeroconf_module.ServiceStateChange.Added else "update",
             "name": name, "port": info.port, "txt": txt,
             "addresses": [socket.inet_ntoa(a) for a in info.addresses]})

    zeroconf_module = zeroconf
    browser = zeroconf.ServiceBrowser(zc, args.type, handlers=[on_change])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    say({"event": "browsing", "type": args.type})
    stop.wait()
    browser.cancel()
    zc.close()


if __name__ == "__main__":
    main()
