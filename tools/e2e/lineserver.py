#!/usr/bin/env python3
# A small line server for the network scenarios until the real one is there: POST /boards and
# GET /boot/NAME as the board <-> line server contract has them, on 127.0.0.1 only.
#
#   lineserver.py --port-file FILE --store FILE [--token TOKEN] [--images DIR] [--station NAME]
#
# The chosen port goes to --port-file once the server listens. Each stored line is a line of
# --store (the record line, a tab, the station's name), kept across runs of the server, so that
# two servers in a row judge against one line.
import argparse
import binascii
import http.server
import os
import socketserver

MAX_BODY = 4096


def fields_of(line):
    fields = line.split("\t")
    if len(fields) != 8:
        return None, "wrong columns: %d fields" % len(fields)
    crc = "%08X" % (binascii.crc32(line[: line.rindex("\t")].encode("latin-1")) & 0xFFFFFFFF)
    if fields[7] != crc:
        return None, "torn or edited: checksum %s, the line's is %s" % (fields[7], crc)
    return fields, None


def usable(uuid):
    hexdigits = uuid.replace("-", "")
    return len(uuid) == 36 and len(set(hexdigits[0::2])) + len(set(hexdigits[1::2])) > 2


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--store", required=True)
    parser.add_argument("--token", default="")
    parser.add_argument("--images", default="")
    parser.add_argument("--station", default="station")
    args = parser.parse_args()

    def stored():
        if not os.path.exists(args.store):
            return []
        with open(args.store, encoding="latin-1") as f:
            return [l.rstrip("\n").rsplit("\t", 1) for l in f if l.strip()]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, text, content_type="text/plain", head=False):
            body = text if isinstance(text, bytes) else (text + "\n").encode("ascii")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if not head:
                self.wfile.write(body)
            self.close_connection = True

        def log_message(self, fmt, *values):
            with open(args.store + ".log", "a") as log:
                log.write("%s %s\n" % (self.requestline, fmt % values))

        def do_HEAD(self):
            self.do_GET(head=True)

        def do_GET(self, head=False):
            name = self.path[len("/boot/"):] if self.path.startswith("/boot/") else ""
            path = os.path.join(args.images, name)
            if not args.images or not name or "/" in name or not os.path.isfile(path):
                return self.answer(404, "not found", head=head)
            with open(path, "rb") as f:
                self.answer(200, f.read(), "application/octet-stream", head=head)

        def do_POST(self):
            with open(args.store + ".requests", "a", encoding="latin-1") as log:
                log.write("%s\n%s\n" % (self.requestline, str(self.headers).replace("\r", "")))
            if self.path != "/boards":
                return self.answer(404, "not found")
            length = int(self.headers.get("Content-Length", "0"))
            if length > MAX_BODY:
                return self.answer(413, "body larger than %d bytes" % MAX_BODY)
            body = self.rfile.read(length).decode("latin-1")
            auth = self.headers.get("Authorization")
            if args.token and auth is None:
                return self.answer(401, "no token")
            if args.token and auth != "Bearer " + args.token:
                return self.answer(401, "wrong token")
            if not body.endswith("\n") or body.count("\n") != 1:
                return self.answer(400, "bad line: not one line ending in LF")
            line = body[:-1]
            if line.startswith("time\t"):
                return self.answer(400, "bad line: a header line")
            fields, why = fields_of(line)
            if fields is None:
                return self.answer(400, "bad line: " + why)
            earlier = stored()
            for number, (other, verdict_station) in enumerate(earlier, 1):
                if other == line:
                    return self.answer(200, verdict_station.split("|")[0])
            verdict = "%s %s" % (fields[1], fields[6])
            if fields[1] == "PASS":
                for number, (other, verdict_station) in enumerate(earlier, 1):
                    theirs = other.split("\t")
                    if (theirs[1] == "PASS" and theirs[3:5] == fields[3:5] and usable(theirs[5])
                            and usable(fields[5]) and theirs[5] != fields[5]):
                        verdict = "FAIL clone: %s was recorded at %s by station %s (line %d) with UUID %s" % (
                            fields[4], theirs[0], verdict_station.split("|")[1], number, theirs[5])
                        break
            with open(args.store, "a", encoding="latin-1") as f:
                f.write("%s\t%s|%s\n" % (line, verdict, args.station))
            self.answer(201, verdict[:200])

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
