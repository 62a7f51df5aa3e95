#!/usr/bin/python3
"""The device's resident set over whole downloads, end to end.

  bench/device_rss.py [--runs N] [--dir DIR]      (as root)

Runs scripts/run-device.sh in a network namespace of its own and a sender of
its own in a peer namespace (a veth link between them, addresses only inside
the two), which finds the device, subscribes to its events, opens a session
and offers one 1 GiB item, then 8 items of 128 MiB at once, from a file server
of its own. Each run starts a fresh device and reports, in MiB, the device
process's peak resident set above its resident set once started and idle, and
what is left above idle once the downloads have ended; then the median, min
and max over N runs (default 5) and the aims. The files (source and received)
go under DIR (default /tmp), about 2.3 GiB at most. The environment reaches
the script, which runs the host's VM with its client compiler alone:
KEL_JAVA_OPTIONS=-XX:TieredStopAtLevel=4 measures with the server compiler
too, KEL_JAVA_OPTIONS=-Xint with no compiler at all.
"""
import argparse
import http.server
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE_NS, SENDER_NS = "kel-rss-device", "kel-rss-sender"
DEVICE_LINK, SENDER_LINK = "kelrss0", "kelrss1"
DEVICE_IP, SENDER_IP = "10.231.7.1", "10.231.7.2"
DEVICE_TYPE = "urn:orlavin-com:device:FileTransferServer:1"
SERVICE_TYPE = "urn:orlavin-com:service:FileTransport:1"
MIB = 1 << 20
CASES = [("1 GiB", 1, 1024 * MIB, 24), ("8 x 128 MiB at once", 8, 128 * MIB, 64)]
AFTER_AIM_MIB = 8
STEP_LIMIT_S = 30        # start, discovery, each session step
DOWNLOAD_LIMIT_S = 300   # all items of one run
SETTLE_S = 3             # before idle and after resident sets are read


def sh(*args, check=True):
    return subprocess.run(args, check=check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- the sender (runs in the sender's namespace) ----

def soap(control_url, action, arguments):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:%s xmlns:u="%s">'
            % (action, SERVICE_TYPE))
    for name, value in arguments:
        body += "<%s>%s</%s>" % (name, value, name)
    body += "</u:%s></s:Body></s:Envelope>" % action
    request = urllib.request.Request(control_url, data=body.encode(), method="POST", headers={
        "CONTENT-TYPE": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (SERVICE_TYPE, action)})
    with urllib.request.urlopen(request, timeout=STEP_LIMIT_S) as reply:
        return reply.read().decode()


def element(text, name):
    found = re.search("<%s>(.*?)</%s>" % (name, name), text, re.S)
    return found.group(1) if found else ""


def discover():
    search = ("M-SEARCH * HTTP/1.1\r\nHOST: %s:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: %s\r\n\r\n"
              % (DEVICE_IP, DEVICE_TYPE)).encode()
    deadline = time.monotonic() + STEP_LIMIT_S
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.settimeout(1)
        while time.monotonic() < deadline:
            udp.sendto(search, (DEVICE_IP, 1900))
            try:
                reply = udp.recv(4096).decode(errors="replace")
            except socket.timeout:
                continue
            found = re.search(r"^LOCATION:\s*(\S+)", reply, re.I | re.M)
            if found:
                return found.group(1)
    raise RuntimeError("no search reply from the device")


def run_sender(source, count, size):
    """Offers `count` items of `size` bytes (the start of `source`); prints
    FINISHED once the device has reported each one's end, and closes the
    session at a line on its input."""
    events, changed = [], threading.Condition()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(source, "rb") as f:
                sent = 0
                while sent < size:
                    sent += os.sendfile(self.connection.fileno(), f.fileno(), sent, size - sent)
            self.close_connection = True

        def do_NOTIFY(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            with changed:
                events.append(element(body, "TransportStatus"))
                changed.notify_all()

    server = http.server.ThreadingHTTPServer((SENDER_IP, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    location = discover()
    with urllib.request.urlopen(location, timeout=STEP_LIMIT_S) as reply:
        description = reply.read().decode()
    service = description[description.index("<serviceType>" + SERVICE_TYPE):]
    control_url = urllib.parse.urljoin(location, element(service, "controlURL"))
    event_url = urllib.parse.urljoin(location, element(service, "eventSubURL"))
    subscribe = urllib.request.Request(event_url, method="SUBSCRIBE", headers={
        "CALLBACK": "<http://%s:%d/notify>" % (SENDER_IP, port), "NT": "upnp:event",
        "TIMEOUT": "Second-300"})
    urllib.request.urlopen(subscribe, timeout=STEP_LIMIT_S).close()

    session = element(soap(control_url, "CreateSession", [
        ("SenderFriendlyName", "RSS bench"), ("Message", "bench"), ("TransportDescription", "bench"),
        ("TotalCount", str(count)), ("TotalBytes", str(count * size))]), "SessionID")

    def wait_for(status, times, limit):
        with changed:
            if not changed.wait_for(lambda: events.count(session + ":" + status) >= times, limit):
                raise RuntimeError("no %s from the device; events: %s" % (status, events))

    wait_for("READY_FOR_TRANSPORT", 1, STEP_LIMIT_S)
    items = "".join(
        "<Item><Name>item%d.bin</Name><Type>application/octet-stream</Type><Length>%d</Length>"
        "<Location><SourceURL>http://%s:%d/item%d.bin</SourceURL><TargetURL>item%d.bin</TargetURL>"
        "</Location></Item>" % (n, size, SENDER_IP, port, n, n) for n in range(count))
    soap(control_url, "TransportItems", [("SessionID", session),
                                         ("ItemDescriptors", items.replace("<", "&lt;").replace(">", "&gt;"))])
    wait_for("FINISHED", count, DOWNLOAD_LIMIT_S)
    print("FINISHED", flush=True)
    # The session stays open until the device has stored every item.
    sys.stdin.readline()
    soap(control_url, "CloseSession", [("SessionID", session)])
    print("CLOSED", flush=True)


# ---- the runs (in the machine's own namespace) ----

def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Device:
    """scripts/run-device.sh in the device's namespace; its output kept."""

    def __init__(self, work, build):
        env = dict(os.environ, KEL_DEVICE_LOG=os.path.join(work, "device.log"))
        if not build:
            env["KEL_DEVICE_NO_BUILD"] = "1"
        self.received = os.path.join(work, "received")
        os.makedirs(self.received, exist_ok=True)
        # ip netns exec and the script exec the Java VM: this pid is the device.
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", DEVICE_NS, os.path.join(ROOT, "scripts/run-device.sh"),
             "--iface", DEVICE_LINK, "--accept", "auto", "--download-dir", self.received,
             "--desc-dir", os.path.join(work, "description")],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.lines, self.changed = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_lines(self, pattern, times, limit):
        with self.changed:
            if not self.changed.wait_for(
                    lambda: None in self.lines or sum(1 for l in self.lines if l and pattern in l) >= times,
                    limit) or None in self.lines:
                raise RuntimeError("device: no %r; its last lines:\n%s" % (pattern, "\n".join(map(str, self.lines[-20:]))))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STEP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def one_run(work, source, count, size, build):
    device = Device(work, build)
    try:
        device.wait_lines("interface %s %s/" % (DEVICE_LINK, DEVICE_IP), 1,
                          DOWNLOAD_LIMIT_S if build else STEP_LIMIT_S)
        pid = device.process.pid
        time.sleep(SETTLE_S)
        idle = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")  # VmHWM back to the resident set now
        started = time.monotonic()
        sender = subprocess.Popen(
            ["ip", "netns", "exec", SENDER_NS, sys.executable, os.path.abspath(__file__),
             "--sender", source, str(count), str(size)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            device.wait_lines("  file stored at ", count, DOWNLOAD_LIMIT_S)
            seconds = time.monotonic() - started
            said, _ = sender.communicate("close\n", timeout=STEP_LIMIT_S)
        finally:
            if sender.poll() is None:
                sender.kill()
                sender.wait()
        if sender.returncode != 0 or "CLOSED" not in said:
            raise RuntimeError("sender failed:\n" + said)
        peak = status_kib(pid, "VmHWM")
        time.sleep(SETTLE_S)
        after = status_kib(pid, "VmRSS")
        for name in os.listdir(device.received):
            if os.path.getsize(os.path.join(device.received, name)) != size:
                raise RuntimeError("%s holds the wrong length" % name)
            os.unlink(os.path.join(device.received, name))
        return (peak - idle) / 1024, (after - idle) / 1024, idle / 1024, seconds
    finally:
        device.stop()


def make_namespaces():
    remove_namespaces()
    sh("ip", "netns", "add", DEVICE_NS)
    sh("ip", "netns", "add", SENDER_NS)
    sh("ip", "link", "add", DEVICE_LINK, "netns", DEVICE_NS, "type", "veth",
       "peer", "name", SENDER_LINK, "netns", SENDER_NS)
    for ns, link, ip in ((DEVICE_NS, DEVICE_LINK, DEVICE_IP), (SENDER_NS, SENDER_LINK, SENDER_IP)):
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", link)
        sh("ip", "-n", ns, "link", "set", link, "up")


def remove_namespaces():
    for ns in (DEVICE_NS, SENDER_NS):
        sh("ip", "netns", "del", ns, check=False)


def spread(values):
    return "%7.1f %7.1f %7.1f" % (statistics.median(values), min(values), max(values))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--sender":
        run_sender(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--dir", default="/tmp")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kel_device_rss_", dir=options.dir)
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        block = os.urandom(MIB)
        for _ in range(max(size for _, _, size, _ in CASES) // MIB):
            f.write(block)
    make_namespaces()
    results, build = [], True
    try:
        for what, count, size, aim in CASES:
            runs = []
            for n in range(options.runs):
                runs.append(one_run(work, source, count, size, build))
                build = False
                print("%-22s run %d: peak %+6.1f MiB, after %+6.1f MiB (idle %.1f MiB), %.1f s"
                      % (what, n + 1, *runs[-1]), flush=True)
            results.append((what, aim, runs))
    finally:
        remove_namespaces()
        subprocess.run(["rm", "-rf", work])
    print("\nresident set above idle, MiB (median min max of %d)" % options.runs)
    for what, aim, runs in results:
        print("  %-22s peak   %s  (aim %d or less)" % (what, spread([r[0] for r in runs]), aim))
        print("  %-22s after  %s  (aim %d or less)" % (what, spread([r[1] for r in runs]), AFTER_AIM_MIB))
        print("  %-22s s      %s" % (what, spread([r[3] for r in runs])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
