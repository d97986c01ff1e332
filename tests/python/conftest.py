# SPDX-License-Identifier: MIT
# The Python module's tests run against a real tndd and tnd-sim of the build tree, started on a
# free loopback port for each test module (or test) and stopped after it.
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading

import pytest

BUILD_DIR = os.environ.get("TN_BUILD_DIR")
if not BUILD_DIR:
    raise RuntimeError("TN_BUILD_DIR names the build folder (CTest sets it)")

SPECTRO = "/sim/spectro1"


def program(name):
    return os.path.join(BUILD_DIR, "tools", name)


class Service:
    """tndd on a free port, with one tnd-sim attached; stop() ends both."""

    def __init__(self, *sim_args):
        self.work = tempfile.TemporaryDirectory(prefix="tn-python-test-")
        self.tndd = subprocess.Popen(
            [program("tndd"), "--foreground", "--port", "0", "--log-level", "3"],
            stdout=subprocess.PIPE,
            stderr=open(os.path.join(self.work.name, "tndd.err"), "w"),
            text=True,
        )
        self.port = None
        for line in self.tndd.stdout:
            found = re.search(r"listening on .*:(\d+)$", line.strip())
            if found:
                self.port = int(found.group(1))
                break
        if not self.port:
            self.stop()
            raise RuntimeError("tndd did not start")
        # Whatever else it prints is read, so a full pipe never stalls it.
        threading.Thread(target=self.tndd.stdout.read, daemon=True).start()
        self.sim = None
        self.start_sim(*sim_args)

    def start_sim(self, *sim_args):
        args = ["--port", str(self.port), "--calibration-seconds", "0.2", "--measure-seconds", "0.05",
                "--unplug-seconds", "1"]
        self.sim = subprocess.Popen([program("tnd-sim"), *args, *sim_args],
                                    stdout=subprocess.DEVNULL,
                                    stderr=open(os.path.join(self.work.name, "sim.err"), "w"))

    def tnd(self, *args, check=True):
        run = subprocess.run([program("tnd"), "--port", str(self.port), *args],
                             capture_output=True, text=True, timeout=60)
        if check and run.returncode != 0:
            raise AssertionError(f"tnd {' '.join(args)} failed ({run.returncode}): {run.stderr}")
        return run

    def kill_service(self):
        self.tndd.send_signal(signal.SIGKILL)
        self.tndd.wait()

    def stop(self):
        for process in (self.sim, self.tndd):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.work.cleanup()


@pytest.fixture(scope="module")
def service():
    started = Service()
    yield started
    started.stop()


@pytest.fixture(scope="module")
def center(service):
    import tenvardevice
    return tenvardevice.connect("127.0.0.1", service.port)


@pytest.fixture
def spectro(center):
    """The simulated spectrophotometer, calibrated."""
    device = center.wait_for_device(SPECTRO, timeout=10)
    if not device.is_calibrated:
        device.calibrate(timeout=10)
    return device


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
