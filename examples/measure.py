#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Measures once with an instrument of the device service and prints "Lab L a b".
import argparse
import sys

import tenvardevice

parser = argparse.ArgumentParser(description="measure once and print Lab")
parser.add_argument("--port", type=int, default=5454)
parser.add_argument("--device", default="", help="a device path or name; default: the first device listed")
options = parser.parse_args()

try:
    center = tenvardevice.connect("127.0.0.1", options.port)
    device = center.wait_for_device(options.device, timeout=10)
    if not device.is_calibrated:
        device.calibrate()
    lab = device.measure().lab
except tenvardevice.Error as error:
    sys.exit(f"measure: {error.message}")
if lab is None:
    sys.exit("measure: the answer holds no Lab colour")
print("Lab %.4f %.4f %.4f" % tuple(lab))
