"""Starts the real server and the real local Graph service for one test class, with users of their own.

The programs come from the build folder named by TIRVAL_BUILD_DIR.  As root the server maps each FTP
user to a made-up local user (through nss_wrapper, which only the server process sees) and gives its
privileges away after log-in; as an ordinary user it serves that user alone.
"""

import ftplib
import hashlib
import io
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = pathlib.Path(os.environ["TIRVAL_BUILD_DIR"])
SANITIZER = os.environ.get("TIRVAL_SANITIZE", "")
SUPPRESSIONS = pathlib.Path(__file__).resolve().parents[1] / "lsan.supp"
PASSWORD = "open sesame"
ROOT = os.geteuid() == 0
CONSUMER_TENANT = "9188040d-6c67-4c5b-b112-36a304b66dad"


def hash_password(password):
    done = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                          capture_output=True, check=True)
    return done.stdout.strip()


def wait_for(condition, what, seconds=30.0):
    """Polls until the condition gives something true, and returns it."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {seconds} s for {what}")
        time.sleep(0.02)


class GraphService:
    """The local Graph service, and what it recorded."""

    def __init__(self, folder, arguments=(), listen="127.0.0.1:0"):
        self.log = folder / "graph-sim.log"
        command = [str(BUILD / "bin/tirval-graph-sim"), "--listen", listen, *arguments]
        with open(self.log, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http"):
            raise AssertionError(f"the Graph service did not start: {self.log.read_text()}")

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def requests(self, kind=None):
        record = self.call("GET", "/__sim/requests")
        entries = record["requests"] if isinstance(record, dict) else record
        return [entry for entry in entries if kind in (None, entry.get("kind"))]

    def file(self, path, account="alice"):
        """What the service holds of a file: size, digest, modification time; None when there is none."""
        from urllib.parse import quote
        try:
            return self.call("GET", f"/__sim/file?account={account}&path={quote(path)}")
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return None
            raise

    def forget_requests(self):
        self.call("DELETE", "/__sim/requests")

    def add_fault(self, match, action):
        self.call("POST", "/__sim/faults", {"match": match, "action": action})

    def clear_faults(self):
        self.call("DELETE", "/__sim/faults")

    def stop(self):
        self.process.terminate()
        self.process.wait(20)
        self.process.stdout.close()


class Server:
    """The FTP server with its configuration, users and credentials in a folder of its own."""

    def __init__(self, folder, graph_url, users, settings=(), environment=None):
        self.folder = folder
        self.log = folder / "server.log"
        self.transfer_log = folder / "transfers.log"
        self._write_users(users)
        self._write_configuration(graph_url)
        command = [str(BUILD / "bin/tirval-gridftp-server"), "--config", str(folder / "server.toml")]
        for setting in settings:
            command += ["--set", setting]
        self.trace = folder / "trace.log"
        self.stderr = open(folder / "server.err", "w", encoding="utf-8")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.stderr,
                                        env=self._environment(environment or {}))
        self.port = wait_for(self._bound_port, "the server to listen")

    def _write_users(self, users):
        lines, passwd, group = [], [], []
        for number, (name, credential) in enumerate(users.items()):
            uid = 40001 + number if ROOT else os.getuid()
            home = self.folder / "home" / name
            (home / ".tirval").mkdir(parents=True, mode=0o700)
            path = home / ".tirval" / "onedrive-credential.json"
            path.write_text(json.dumps(credential))
            path.chmod(0o600)
            if ROOT:
                for item in (home, home / ".tirval", path):
                    os.chown(item, uid, uid)
            lines.append(f"{name}:{hash_password(PASSWORD)}")
            passwd.append(f"{name}:x:{uid}:{uid if ROOT else os.getgid()}::{home}:/bin/false")
            group.append(f"{name}:x:{uid if ROOT else os.getgid()}:")
        if ROOT:
            passwd.append("root:x:0:0:root:/root:/bin/sh")
            group.append("root:x:0:")
        (self.folder / "passwd").write_text("\n".join(passwd) + "\n")
        (self.folder / "group").write_text("\n".join(group) + "\n")
        self.users_file = self.folder / "users"
        self.users_file.write_text("\n".join(lines) + "\n")
        self.users_file.chmod(0o600)
        self.folder.chmod(0o755)
        (self.folder / "home").chmod(0o755)

    def _write_configuration(self, graph_url):
        (self.folder / "server.toml").write_text(f"""
[server]
listen = ["127.0.0.1:0"]
passive_ports = "20000-29999"
login_timeout = 30
shutdown_timeout = 10
[auth]
users_file = "{self.users_file}"
[storage]
name = "onedrive"
[storage.onedrive]
graph_url = "{graph_url}"
policy = '{{"user_api_rate_limit": 1000}}'
[log]
level = "debug"
file = "{self.log}"
transfer_log = "{self.transfer_log}"
""")

    def _environment(self, extra):
        preload = ["libnss_wrapper.so"]
        environment = dict(os.environ, NSS_WRAPPER_PASSWD=str(self.folder / "passwd"),
                           NSS_WRAPPER_GROUP=str(self.folder / "group"), TIRVAL_SECCOMP="kill")
        if "address" in SANITIZER:
            libasan = subprocess.run(["gcc", "-print-file-name=libasan.so"], text=True,
                                     capture_output=True, check=True).stdout.strip()
            preload.insert(0, libasan)
            environment["LSAN_OPTIONS"] = f"suppressions={SUPPRESSIONS}:print_suppressions=0"
        if "thread" in SANITIZER:
            environment["NSS_WRAPPER_DISABLE_DEEPBIND"] = "1"
        environment["LD_PRELOAD"] = ":".join(preload)
        environment.update(extra)
        return environment

    def _bound_port(self):
        if self.process.poll() is not None:
            raise AssertionError("the server did not start: " + self.output())
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.output())
        return int(found.group(1)) if found else None

    def output(self):
        text = (self.folder / "server.err").read_text(errors="replace")
        if self.log.exists():
            text += self.log.read_text(errors="replace")
        return text

    def complaints(self):
        """What no run may write: sanitizer reports, assertions, deaths by signal."""
        marks = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|"
                           r"assertion failed|ended by signal")
        return [line for line in self.output().splitlines() if marks.search(line)]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(40)
        finally:
            self.stderr.close()
        return self.process.returncode


def credential(token, sub, tid, seconds=3600, **more):
    expiry = time.strftime("%Y-%m-%dT%H:%M:%S.000000+00:00", time.gmtime(time.time() + seconds))
    record = {"access_token": token, "token_expiry": expiry, "sub": sub, **more}
    if tid:
        record["tid"] = tid
    return record


class EndToEnd(unittest.TestCase):
    """One server and one Graph service for all tests of a class."""

    graph_arguments = ()
    server_settings = ()
    environment = {}

    @classmethod
    def users(cls):
        return {"alice": credential("alice-token", "alice-sub", "11111111-2222-3333-4444-555555555555"),
                "bob": credential("bob-token", "bob-sub", CONSUMER_TENANT)}

    @classmethod
    def setUpClass(cls):
        cls.folder = pathlib.Path(tempfile.mkdtemp(prefix="tirval-e2e-"))
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.graph = GraphService(cls.folder, cls.graph_arguments)
        cls.addClassCleanup(cls.graph.stop)
        cls.server = Server(cls.folder, cls.graph.url, cls.users(), cls.server_settings,
                            dict(cls.environment))
        cls.addClassCleanup(cls._stop_server)

    @classmethod
    def _stop_server(cls):
        code = cls.server.stop()
        complaints = cls.server.complaints()
        if code != 0 or complaints:
            raise AssertionError(f"the server ended with {code}: " + cls.server.output()[-4000:])

    def setUp(self):
        self.graph.clear_faults()
        self.graph.forget_requests()

    def connect(self, user="alice", timeout=60):
        ftp = ftplib.FTP(encoding="utf-8")
        ftp.connect("127.0.0.1", self.server.port, timeout=timeout)
        ftp.login(user, PASSWORD)
        self.addCleanup(ftp.close)
        return ftp

    def retrieve(self, ftp, path, rest=None):
        blocks = []
        ftp.retrbinary("RETR " + path, blocks.append, rest=rest)
        return b"".join(blocks)

    def store(self, ftp, path, data, announced=False, rest=None):
        """Stores the bytes; with `announced` the server is told their number first."""
        ftp.voidcmd("TYPE I")
        if announced:
            ftp.voidcmd(f"ALLO {len(data)}")
        return ftp.storbinary("STOR " + path, io.BytesIO(data), blocksize=1 << 16, rest=rest)

    def size(self, ftp, path):
        ftp.voidcmd("TYPE I")  # a listing has left text mode behind
        return ftp.size(path)

    def assert_stored(self, path, data, account="alice"):
        """The service holds exactly these bytes under the drive's path."""
        file = self.graph.file(path, account)
        self.assertIsNotNone(file, path)
        self.assertEqual((file["size"], file["sha256"]), (len(data), hashlib.sha256(data).hexdigest()), path)

    def names(self, ftp, path):
        return sorted(name for name, facts in ftp.mlsd(path) if facts["type"] not in ("cdir", "pdir"))

    def url(self, path, user="alice"):
        from urllib.parse import quote
        return f"ftp://{user}:{quote(PASSWORD)}@127.0.0.1:{self.server.port}{quote(path)}"

    def run_client(self, *command, timeout=120, **more):
        """Runs a client program and returns its completed process."""
        return subprocess.run(command, capture_output=True, timeout=timeout, **more)


def main():
    unittest.main(verbosity=2)
