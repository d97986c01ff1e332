#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Reads a spectrum plot as a reader of the report would: renders the SVG to PNG with rsvg-convert,
# then prints as JSON what is written on it and where a given colour is painted.
#   plot_check.py PLOT.svg R G B
import json, re, subprocess, sys, tempfile
from xml.etree import ElementTree
from PIL import Image

svg, rgb = sys.argv[1], tuple(int(v) for v in sys.argv[2:5])
root = ElementTree.parse(svg).getroot()
texts = []
for t in root.iter("{http://www.w3.org/2000/svg}text"):
    texts.append({"text": "".join(t.itertext()), "x": float(t.get("x", "nan")) if t.get("x") else None,
                  "y": float(t.get("y", "nan")) if t.get("y") else None})

with tempfile.NamedTemporaryFile(suffix=".png") as png:
    subprocess.run(["rsvg-convert", "--format", "png", "--output", png.name, svg], check=True)
    image = Image.open(png.name).convert("RGB")
    width, height = image.size
    pixels = image.load()
    # The plot area, from its labels: the value axis from "0.0" (or "0") to the top label, the
    # wavelengths from 400 to 700 nm with some room to either side.
    def at(label, key):
        return next((t[key] for t in texts if t["text"] == label and t[key] is not None), None)
    values = [t for t in texts if re.fullmatch(r"[0-9.]+", t["text"]) and t["x"] is not None and t["x"] < at("400", "x")]
    bottom = max(t["y"] for t in values) if values else height
    top = min(t["y"] for t in values) - 10 if values else 0
    left, right = int(at("400", "x") - 40), int(at("700", "x") + 40)
    near = lambda p, q: all(abs(a - b) <= 2 for a, b in zip(p, q))
    curve = [(x, y) for x in range(left, right) for y in range(int(top), int(bottom)) if near(pixels[x, y], rgb)]
    swatch = sum(1 for x in range(right, width) for y in range(height) if near(pixels[x, y], rgb))
    # Curve pixels between dark borders within four pixels, above and below or left and right.
    dark = lambda x, y: 0 <= x < width and 0 <= y < height and max(pixels[x, y]) < 130 and max(pixels[x, y]) - min(pixels[x, y]) < 30
    side = lambda x, y, dx, dy: any(dark(x + dx * d, y + dy * d) for d in (1, 2, 3, 4))
    outlined = sum(1 for x, y in curve if (side(x, y, 0, -1) and side(x, y, 0, 1)) or (side(x, y, -1, 0) and side(x, y, 1, 0)))

print(json.dumps({"width": width, "height": height, "texts": texts, "curvePixels": len(curve),
                  "curveTop": min((y for _, y in curve), default=None), "swatchPixels": swatch,
                  "outlinedFraction": outlined / len(curve) if curve else 0}))
