# SPDX-License-Identifier: MIT
# The Python module against a real service: measurements equal to what tnd prints, failures as
# exceptions, observers, the device lock, and use from two threads.
import gc
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tenvardevice
from conftest import SPECTRO, Service, free_port

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run_until(center, condition, seconds=10.0):
    """Runs the loop in short runs until condition() holds; answers whether it did."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        center.run_for(0.05)
    return True


@pytest.mark.parametrize("patch", ["7", "19"])
def test_measurement_equals_tnd_json(service, spectro, patch):
    spectro.set("SpotIndex", patch)
    ours = spectro.measure(timeout=10)
    lab_alone = ours.lab  # read before anything else of the measurement is copied
    line = service.tnd("measure", "--device", SPECTRO, "--json").stdout.strip().splitlines()[-1]
    theirs = json.loads(line)
    assert ours.to_dict() == theirs
    assert ours.device == SPECTRO

    lab = next(c["values"] for c in theirs["colors"] if c["space"] == "Lab")
    np.testing.assert_array_equal(lab_alone, np.array(lab, dtype=float))
    np.testing.assert_array_equal(ours.lab, lab_alone)
    for space, array in (("XYZ", ours.xyz), ("sRGB", ours.srgb)):
        values = next(c["values"] for c in theirs["colors"] if c["space"] == space)
        assert array.dtype == np.float64 and array.shape == (3,)
        np.testing.assert_array_equal(array, np.array(values, dtype=float))

    wavelengths, values = ours.spectrum
    spectral = next(c["values"] for c in theirs["colors"] if c["space"] == "Spectral")
    assert wavelengths.shape == values.shape == (len(spectral),)
    np.testing.assert_array_equal(values, np.array(spectral, dtype=float))
    assert np.all(np.diff(wavelengths) > 0) and 300 <= wavelengths[0] < wavelengths[-1] <= 800


def test_two_patches_differ(spectro):
    spectro.set("SpotIndex", "1")
    first = spectro.measure().lab
    spectro.set("SpotIndex", "2")
    second = spectro.measure().lab
    assert not np.allclose(first, second)


@pytest.mark.parametrize(
    "fault, code_word",
    [("busy", "busy"), ("misread", None), ("needs-calibration", "calibrat")],
)
def test_device_faults_raise_device_error(spectro, fault, code_word):
    assert spectro.send("SimFault", {"fault": fault}).code == 0
    with pytest.raises(tenvardevice.DeviceError) as raised:
        spectro.measure(timeout=10)
    error = raised.value
    assert isinstance(error, tenvardevice.Error)
    assert isinstance(error.code, int) and error.code != 0
    assert SPECTRO in error.message and str(error.code) in error.message
    if code_word:
        assert code_word in error.message.lower()
    if fault == "needs-calibration":
        spectro.calibrate(timeout=10)
    assert spectro.measure(timeout=10).lab is not None  # the fault was one-shot


def test_refused_setting_raises_device_error(spectro):
    with pytest.raises(tenvardevice.DeviceError, match="SpotIndex"):
        spectro.set("SpotIndex", "99")


looped = []
looped.append(looped)


@pytest.mark.parametrize("value, error", [(object(), TypeError), (looped, ValueError), (2**70, ValueError),
                                          ({"a": {1j}}, TypeError)])
def test_values_that_cannot_be_sent_are_refused_here(spectro, value, error):
    with pytest.raises(error):
        spectro.set("SpotIndex", value)
    assert spectro.measure().lab is not None  # nothing half-sent


def test_slow_answer_raises_timeout():
    service = Service("--measure-seconds", "3")
    try:
        center = tenvardevice.connect("127.0.0.1", service.port)
        device = center.wait_for_device(SPECTRO, timeout=10)
        device.calibrate(timeout=10)
        started = time.monotonic()
        with pytest.raises(tenvardevice.TimeoutError) as raised:
            device.measure(timeout=0.5)
        assert time.monotonic() - started < 2.5
        assert raised.value.code == -1024
        assert isinstance(raised.value, TimeoutError)  # the built-in one too
    finally:
        service.stop()


def test_service_gone_raises_unreachable():
    port = free_port()
    with pytest.raises(tenvardevice.ServiceUnreachableError) as raised:
        tenvardevice.connect("127.0.0.1", port, timeout=0.5)
    assert str(port) in raised.value.message
    assert isinstance(raised.value, ConnectionError)

    service = Service("--measure-seconds", "5")
    try:
        center = tenvardevice.connect("127.0.0.1", service.port)
        device = center.wait_for_device(SPECTRO, timeout=10)
        device.calibrate(timeout=10)
        killer = threading.Timer(0.5, service.kill_service)
        killer.start()
        with pytest.raises(tenvardevice.ServiceUnreachableError):
            device.measure(timeout=3)
        killer.join()
    finally:
        service.stop()


def test_missing_device_raises_no_such_device(center):
    with pytest.raises(tenvardevice.NoSuchDeviceError, match="/sim/nothing"):
        center.wait_for_device("/sim/nothing", timeout=0.3)
    with pytest.raises(LookupError):
        center.device("no such instrument")
    assert center.device(SPECTRO.upper()).path == SPECTRO  # paths match without regard to case


@pytest.mark.parametrize("bad", [0, -1, float("nan"), float("inf")])
def test_timeouts_must_be_positive(spectro, bad):
    with pytest.raises(ValueError):
        spectro.measure(timeout=bad)


def test_observer_sees_unplug_and_return(center, spectro):
    events = []
    with center.observe(device=spectro.name,
                        on_arrival=lambda d: events.append(("arrival", d.path)),
                        on_departure=lambda d: events.append(("departure", d.path))) as observer:
        assert events == [("arrival", SPECTRO)]  # the listed device, at once
        assert spectro.send("SimFault", {"fault": "unplug"}).code == 0
        assert run_until(center, lambda: ("departure", SPECTRO) in events)
        assert run_until(center, lambda: events.count(("arrival", SPECTRO)) == 2)
        assert events == [("arrival", SPECTRO), ("departure", SPECTRO), ("arrival", SPECTRO)]
    assert observer.closed
    spectro.send("SimFault", {"fault": "unplug"})
    center.run_for(0.3)
    assert len(events) == 3  # nothing after close
    center.wait_for_device(SPECTRO, timeout=10)


def test_message_observer_hears_another_client(service, center):
    messages = []
    with center.observe(on_message=messages.append):
        service.tnd("message", "Lamp", "replace the lamp \u00e9")
        assert run_until(center, lambda: messages)
    assert messages == [{"title": "Lamp", "content": "replace the lamp \u00e9", "icon_path": "", "launch_path": ""}]


def test_dropped_observer_stops_hearing(center, spectro):
    heard = []
    center.observe(on_update=lambda d: heard.append(d.path))  # no reference kept
    gc.collect()
    spectro.set("SpotIndex", "4")
    center.run_for(0.3)
    assert heard == []


def test_ctrl_c_ends_a_wait():
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            tenvardevice.connect("127.0.0.1", free_port(), timeout=30)
    finally:
        timer.cancel()
    assert time.monotonic() - started < 20


def test_response_observer(center, spectro):
    responses = []
    with center.observe(on_response=lambda r: responses.append((r.command, r.code, r.device))):
        spectro.measure()
        assert run_until(center, lambda: responses)
    assert responses[0][1:] == (0, SPECTRO)


class Boom(Exception):
    pass


def explode(event):
    raise Boom(getattr(event, "path", None) or getattr(event, "device", ""))


def test_callback_error_ends_run_for(service, center, spectro):
    with center.observe(on_update=explode):
        # Another client calibrates: the status changes reach us while run_for runs the loop.
        other = subprocess.Popen([os.path.join(os.environ["TN_BUILD_DIR"], "tools", "tnd"), "--port",
                                  str(service.port), "calibrate", "--device", SPECTRO],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with pytest.raises(Boom, match=SPECTRO):
                center.run_for(20)
        finally:
            other.wait(30)
    center.run_for(0.1)


def test_callback_error_during_a_command_is_reported_not_lost(center, spectro, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    with center.observe(on_response=explode):
        assert spectro.measure().lab is not None  # the answer still comes back
    assert Boom in reported


def test_lock_released_when_block_raises(service, center, spectro):
    class Failure(Exception):
        pass

    with pytest.raises(Failure):
        with spectro.lock() as held:
            assert held == spectro
            assert run_until(center, lambda: spectro.is_locked)
            refused = service.tnd("measure", "--device", SPECTRO, "--json", check=False)
            assert refused.returncode != 0 and "locked" in refused.stderr
            raise Failure()
    assert run_until(center, lambda: not spectro.is_locked)
    service.tnd("measure", "--device", SPECTRO, "--json")


def test_two_threads_share_the_center(center, spectro):
    errors = []
    labs = []
    updates = []
    observer = center.observe(on_update=lambda d: updates.append(d.path))

    def measure():
        try:
            for _ in range(15):
                labs.append(spectro.measure(timeout=10).lab)
        except Exception as error:  # reported below, on the test's thread
            errors.append(error)

    def browse():
        try:
            for i in range(30):
                assert SPECTRO in [d.path for d in center.devices()]
                assert center.wait_for_device(SPECTRO, timeout=5).name
                spectro.set("SpotIndex", str(1 + i % 24))
                center.run_for(0.01)
        except Exception as error:
            errors.append(error)

    threads = [threading.Thread(target=measure), threading.Thread(target=browse)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    observer.close()
    assert not errors, errors
    assert len(labs) == 15 and all(lab.shape == (3,) for lab in labs)
    assert updates


def test_a_long_run_does_not_hold_back_another_thread(center, spectro):
    runner = threading.Thread(target=center.run_for, args=(8,))
    runner.start()
    try:
        assert spectro.measure(timeout=10).lab is not None
        assert runner.is_alive(), "the measurement waited for the other thread's whole run"
    finally:
        runner.join()


def test_example_measures(service, spectro):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "examples", "measure.py"),
                          "--port", str(service.port), "--device", SPECTRO],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("Lab ") and len(run.stdout.split()) == 4
