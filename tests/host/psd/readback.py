"""Reads a PSD/PSB file with psd-tools and describes it as JSON on stdout.

Usage: readback.py FILE OUTDIR
Each layer's pixels go to OUTDIR/<n>.png (RGBA, the layer's own bounds), its
user mask to OUTDIR/<n>-mask.png, the composite image data to OUTDIR/composite.png.
Layers are numbered in the order they are listed, top-most first, depth first.
"""
import json
import os
import sys

from psd_tools import PSDImage
from psd_tools.constants import Tag


def describe(layer, outdir, counter):
    n = counter[0]
    counter[0] += 1
    entry = {"index": n, "name": layer.name, "bbox": list(layer.bbox)}
    if layer.is_group():
        setting = layer._record.tagged_blocks.get_data(Tag.SECTION_DIVIDER_SETTING)
        entry["kind"] = "group"
        entry["divider"] = int(setting.kind)
        entry["children"] = [describe(c, outdir, counter) for c in reversed(list(layer))]
    else:
        entry["kind"] = "layer"
        image = layer.topil()
        if image is not None:
            image.convert("RGBA").save(os.path.join(outdir, "%d.png" % n))
    mask = layer.mask
    if mask is not None:
        entry["mask"] = {
            "bbox": list(mask.bbox),
            "default": int(mask.background_color),
            "disabled": bool(mask.disabled),
        }
        image = mask.topil()
        if image is not None:
            image.save(os.path.join(outdir, "%d-mask.png" % n))
    return entry


def main():
    path, outdir = sys.argv[1], sys.argv[2]
    psd = PSDImage.open(path)
    counter = [0]
    result = {
        "version": int(psd.version),
        "width": psd.width,
        "height": psd.height,
        "layers": [describe(layer, outdir, counter) for layer in reversed(list(psd))],
    }
    psd.topil().convert("RGBA").save(os.path.join(outdir, "composite.png"))
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
