#!/usr/bin/python3
"""The update website of scripts/update-e2e.sh, on loopback only.

  e2e_site.py sign KEY.pem KEY_ID CHANNEL SEQUENCE LATEST MINIMUM ARTIFACT_URL ARTIFACT_FILE NOTES_URL > policy.json
  e2e_site.py serve ROOT CERT.pem KEY.pem LOG     (HTTPS on port 443 of the loopback, files under ROOT)
  e2e_site.py reap LOG COMMAND...                  (runs COMMAND and logs how each of its descendants ended)

Signing goes through the openssl command with a key made for the run; the release key is never near this.
"""
import base64
import ctypes
import hashlib
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def canonical(value):
    # What the program's signature check covers: sorted keys, no blanks, ASCII only.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def sign(key, key_id, channel, sequence, latest, minimum, artifact_url, artifact, notes_url):
    with open(artifact, "rb") as f:
        data = f.read()
    now = int(time.time())
    payload = {
        "schema_version": 1,
        "sequence": int(sequence),
        "channel": channel,
        "issued_at": now - 60,
        "expires_at": now + 86400,
        "latest_version": latest,
        "minimum_supported_version": minimum,
        "artifact_url": artifact_url,
        "artifact_size": len(data),
        "artifact_sha256": hashlib.sha256(data).hexdigest(),
        "release_notes_url": notes_url,
    }
    with tempfile.NamedTemporaryFile() as message:
        message.write(canonical(payload))
        message.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", message.name],
                                   check=True, stdout=subprocess.PIPE).stdout
    if len(signature) != 64:
        sys.exit("sign: openssl gave %d bytes, not an Ed25519 signature" % len(signature))
    envelope = {"key_id": key_id, "payload": payload, "signature": base64.b64encode(signature).decode("ascii")}
    sys.stdout.buffer.write(canonical(envelope))


class Handler(http.server.SimpleHTTPRequestHandler):
    log_file = None

    def guess_type(self, path):
        return "application/json" if str(path).endswith(".json") else "application/octet-stream"

    def log_message(self, fmt, *args):
        Handler.log_file.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))
        Handler.log_file.flush()


class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        # One socket for both loopback addresses, whichever the resolver gives first for "localhost".
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(root, cert, key, log):
    Handler.log_file = open(log, "a", encoding="utf-8")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    os.chdir(root)
    try:
        server = Server(("::", 443), Handler)
    except OSError:
        Server.address_family = socket.AF_INET
        Server.server_bind = http.server.ThreadingHTTPServer.server_bind
        server = Server(("127.0.0.1", 443), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("serving", flush=True)
    server.serve_forever()


def reap(log, command):
    # The helper outlives the program that starts it; as their subreaper we see how it ended.
    PR_SET_CHILD_SUBREAPER = 36
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("reap: cannot become a subreaper")
    first = subprocess.Popen(command)
    with open(log, "a", encoding="utf-8") as out:
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                break
            try:
                with open("/proc/%d/comm" % info.si_pid, encoding="utf-8", errors="replace") as f:
                    name = f.read().strip()
            except OSError:
                name = "?"
            os.waitpid(info.si_pid, 0)
            how = "exit" if info.si_code == os.CLD_EXITED else "signal"
            out.write("%s %s pid=%d %s=%d%s\n" % (time.strftime("%H:%M:%S"), name, info.si_pid, how, info.si_status,
                                                  " (started first)" if info.si_pid == first.pid else ""))
            out.flush()
    # Popen has not reaped it; its status is in the log.
    first.returncode = 0


if __name__ == "__main__":
    if len(sys.argv) == 11 and sys.argv[1] == "sign":
        sign(*sys.argv[2:])
    elif len(sys.argv) == 6 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "reap":
        reap(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
