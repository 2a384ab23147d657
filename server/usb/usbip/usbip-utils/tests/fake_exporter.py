#!/usr/bin/python3
"""A USB/IP exporter that answers import requests as a test tells it to.

It listens on ADDRESS:3240, prints "listening" once it does, and for each connection prints
"request <code> <bus id>" when the request has arrived, answers it as --reply says, and prints
"peer closed" when the importer closes the connection (or "peer kept" when it is still open
after --hold seconds).

With --serve the connection is then served as a device would be: a device-descriptor read gets
the descriptor of --vendor:--product (default 046d:c31c), any other request a stall.

Replies:
  ok             status 0 and the device record of --record-busid (default: the requested one)
  status:N       a header with status N and nothing after it
  code:N         a header with code N and status 0, then the record
  version:N      a header with version N, status 0, then the record
  short-header   4 bytes of a header, then the end of its sending
  short-record   a good header and 100 bytes of the record, then the end of its sending
"""
import argparse
import socket
import struct
import sys
import threading

VERSION = 0x0111
OP_REP_IMPORT = 0x0003
CMD_SUBMIT = 1
RET_SUBMIT = 3
DIR_OUT = 0
HEADER = 48
GET_DEVICE_DESCRIPTOR = bytes([0x80, 0x06, 0x00, 0x01])
EPIPE = 32


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def record(busid, speed):
    # path 256, bus id 32, busnum, devnum, speed, idVendor, idProduct, bcdDevice, six u8 fields
    path = ("/sys/devices/platform/soc/xhci-hcd.0.auto/usb1/1-1/" + busid).encode()
    return (path.ljust(256, b"\0") + busid.encode().ljust(32, b"\0")[:32] +
            struct.pack(">IIIHHH6B", 1, 3, speed, 0x046D, 0xC31C, 0x6400, 0, 0, 0, 1, 1, 1))


def receive(conn, length):
    data = b""
    while len(data) < length:
        chunk = conn.recv(length - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def descriptor(vendor, product):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, vendor, product, 0x6400, 0, 0, 0, 1)


def serve_urbs(conn, args):
    """Answers CMD_SUBMIT requests until the importer closes the connection."""
    while True:
        header = receive(conn, HEADER)
        if len(header) < HEADER:
            return
        command, seqnum, _, direction, _ = struct.unpack(">IIIII", header[:20])
        length = struct.unpack(">I", header[24:28])[0]
        if command != CMD_SUBMIT:
            say("unexpected command %d" % command)
            return
        if direction == DIR_OUT and length:
            receive(conn, length)
        data = b""
        status = -EPIPE
        if direction != DIR_OUT and header[40:44] == GET_DEVICE_DESCRIPTOR:
            wanted = struct.unpack("<H", header[46:48])[0]
            data = descriptor(args.vendor, args.product)[:min(wanted, length)]
            status = 0
        reply = struct.pack(">IIIIIiiiii", RET_SUBMIT, seqnum, 0, 0, 0, status, len(data), 0, 0, 0)
        conn.sendall(reply.ljust(HEADER, b"\0") + data)
        say("served %s" % ("descriptor" if status == 0 else "stall"))


def serve(conn, args):
    with conn:
        request = receive(conn, 40)
        if len(request) < 40:
            say("short request %d" % len(request))
            return
        version, code, status = struct.unpack(">HHI", request[:8])
        busid = request[8:40].split(b"\0", 1)[0].decode(errors="replace")
        say("request %#06x %s" % (code, busid))
        reply = args.reply
        body = record(args.record_busid or busid, args.speed)
        if reply == "ok":
            conn.sendall(struct.pack(">HHI", VERSION, OP_REP_IMPORT, 0) + body)
        elif reply.startswith("status:"):
            conn.sendall(struct.pack(">HHI", VERSION, OP_REP_IMPORT, int(reply[7:], 0)))
        elif reply.startswith("code:"):
            conn.sendall(struct.pack(">HHI", VERSION, int(reply[5:], 0), 0) + body)
        elif reply.startswith("version:"):
            conn.sendall(struct.pack(">HHI", int(reply[8:], 0), OP_REP_IMPORT, 0) + body)
        elif reply == "short-header":
            conn.sendall(struct.pack(">HHI", VERSION, OP_REP_IMPORT, 0)[:4])
            conn.shutdown(socket.SHUT_WR)
        elif reply == "short-record":
            conn.sendall(struct.pack(">HHI", VERSION, OP_REP_IMPORT, 0) + body[:100])
            conn.shutdown(socket.SHUT_WR)
        conn.settimeout(args.hold)
        try:
            if args.serve and reply == "ok":
                serve_urbs(conn, args)
            while conn.recv(4096):
                pass
            say("peer closed")
        except socket.timeout:
            say("peer kept")
        except OSError:
            say("peer closed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--reply", default="ok")
    parser.add_argument("--record-busid", default="")
    parser.add_argument("--speed", type=int, default=3)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--hold", type=float, default=60.0)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--vendor", type=lambda text: int(text, 16), default=0x046D)
    parser.add_argument("--product", type=lambda text: int(text, 16), default=0xC31C)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, 3240))
    server.listen(8)
    say("listening")
    threads = []
    for _ in range(args.connections):
        conn, _ = server.accept()
        thread = threading.Thread(target=serve, args=(conn, args))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
