# SPDX-License-Identifier: MIT
"""Measure with the instruments of a TenvarDevice service from Python.

    import tenvardevice
    center = tenvardevice.connect("127.0.0.1", 5454)
    device = center.wait_for_device("/sim/spectro1", timeout=10)
    if not device.is_calibrated:
        device.calibrate()
    m = device.measure()
    print(m.lab)                        # numpy array [L, a, b]
    wavelengths, values = m.spectrum    # numpy arrays

Threads. The library's loop belongs to the thread that first imported this module (import it
from the main thread). Any Python thread may use centers and devices: calls into the library
take turns under one lock, in order of arrival, and every wait (measure, calibrate,
wait_for_device, run_for) releases the GIL and hands over to queued threads at least every
0.1 s. Observer callbacks run during such waits, on the waiting thread, never two at once.
Ctrl-C interrupts a wait with KeyboardInterrupt (on the main thread). A callback holds the
library while it runs: it may call the module, but must not wait for another thread that does.

Errors are tenvardevice.Error or a subclass, with .code (the result code, or None) and
.message: TimeoutError (-1024), DeviceError, ServiceUnreachableError, NoSuchDeviceError.
"""

from ._core import (
    DEFAULT_TIMEOUT,
    Device,
    DeviceCenter,
    DeviceError,
    DeviceLock,
    Error,
    Measurement,
    NoSuchDeviceError,
    Observer,
    Response,
    ServiceUnreachableError,
    TimeoutError,
    connect,
)

# Help and tracebacks name the public package, not its compiled part.
for _name in ("Device", "DeviceCenter", "DeviceLock", "Measurement", "Observer", "Response"):
    globals()[_name].__module__ = __name__
del _name

__all__ = [
    "DEFAULT_TIMEOUT",
    "Device",
    "DeviceCenter",
    "DeviceError",
    "DeviceLock",
    "Error",
    "Measurement",
    "NoSuchDeviceError",
    "Observer",
    "Response",
    "ServiceUnreachableError",
    "TimeoutError",
    "connect",
]
