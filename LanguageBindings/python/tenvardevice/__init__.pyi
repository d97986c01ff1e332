# SPDX-License-Identifier: MIT
# Type stubs of tenvardevice (the compiled part lives in tenvardevice._core).
import builtins
from types import TracebackType
from typing import Any, Callable, Literal, Optional

import numpy as np
import numpy.typing as npt

DEFAULT_TIMEOUT: float

class Error(Exception):
    """A failure of the device service, an instrument or the library."""
    code: Optional[int]
    message: str

class TimeoutError(Error, builtins.TimeoutError):
    """No answer came in time (code -1024)."""

class DeviceError(Error):
    """The instrument or the service refused or failed a command."""

class ServiceUnreachableError(Error, ConnectionError):
    """The device service cannot be reached, or the connection dropped."""

class NoSuchDeviceError(Error, LookupError):
    """No listed device has the name or path asked for."""

class Measurement:
    """One measurement: its colours in every colour space the instrument gave."""
    @property
    def device(self) -> str: ...
    @property
    def mode(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def color_spaces(self) -> list[str]: ...
    @property
    def lab(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def xyz(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def srgb(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def spectrum(self) -> Optional[tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]]:
        """(wavelengths in nm, values), or None without a spectrum."""
    def values(self, space: str) -> Optional[npt.NDArray[np.float64]]: ...
    def attributes(self, space: str) -> Optional[dict[str, Any]]: ...
    def to_dict(self) -> dict[str, Any]:
        """The measurement as `tnd measure --json` prints it."""

class Response:
    """A device's answer to a command."""
    @property
    def code(self) -> int: ...
    @property
    def message(self) -> str: ...
    @property
    def command(self) -> str: ...
    @property
    def device(self) -> str: ...
    @property
    def measurements(self) -> list[Measurement]: ...

class DeviceLock:
    """The lock of a device, held inside a with-block."""
    def __enter__(self) -> Device: ...
    def __exit__(
        self,
        type: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> Literal[False]: ...

class Device:
    """An instrument as the device service lists it."""
    @property
    def path(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def display_name(self) -> str: ...
    @property
    def serial_number(self) -> str: ...
    @property
    def mode(self) -> str: ...
    @property
    def modes(self) -> list[str]: ...
    @property
    def is_calibrated(self) -> bool: ...
    @property
    def calibration_status(self) -> int:
        """1 calibrated, 0 not calibrated, -1 calibrating."""
    @property
    def is_connected(self) -> bool: ...
    @property
    def is_available(self) -> bool: ...
    @property
    def is_enabled(self) -> bool: ...
    @property
    def is_locked(self) -> bool: ...
    @property
    def attributes(self) -> dict[str, Any]: ...
    def calibrate(self, timeout: float = ...) -> None:
        """Calibrates; raises DeviceError, TimeoutError or ServiceUnreachableError."""
    def measure(self, timeout: float = ...) -> Measurement:
        """Measures once; raises DeviceError, TimeoutError or ServiceUnreachableError."""
    def set(self, key: str, value: Any, timeout: float = ...) -> None:
        """Sets an instrument attribute."""
    def set_mode(self, mode: str, timeout: float = ...) -> None: ...
    def send(self, name: str, arguments: Optional[dict[str, Any]] = None, timeout: float = ...) -> Response:
        """Sends any command; the Response whatever its code."""
    def lock(self, timeout: float = ...) -> DeviceLock:
        """`with device.lock(): ...` holds the device's lock for the block."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class Observer:
    """A registration of observer callables."""
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> Observer: ...
    def __exit__(self, *args: object) -> Literal[False]: ...

class DeviceCenter:
    """The device service at one address, and the instruments it lists."""
    @property
    def address(self) -> str: ...
    @property
    def is_connected(self) -> bool: ...
    def devices(self) -> list[Device]: ...
    def device(self, name_or_path: str) -> Device: ...
    def wait_for_device(self, name_or_path: str = "", timeout: float = 10.0) -> Device: ...
    def run_for(self, seconds: float) -> None:
        """Runs the library's loop, delivering observer callbacks."""
    def observe(
        self,
        *,
        device: Optional[str] = None,
        on_arrival: Optional[Callable[[Device], Any]] = None,
        on_update: Optional[Callable[[Device], Any]] = None,
        on_departure: Optional[Callable[[Device], Any]] = None,
        on_response: Optional[Callable[[Response], Any]] = None,
        on_message: Optional[Callable[[Any], Any]] = None,
    ) -> Observer: ...

def connect(host: str = "127.0.0.1", port: int = 5454, timeout: float = 5.0) -> DeviceCenter:
    """Connects to the device service at host:port; raises ServiceUnreachableError."""
