"""Prints, as JSON, what psd-tools knows of every member of each document given.

Usage: layer_facts.py FILE...
Output: {FILE: [member, ...]} with the members depth-first, top-most first (as a layers
panel lists them), each named by its path of positions from 1 ("2/1"). A file psd-tools
cannot open is left out.
"""
import json
import sys

from psd_tools import PSDImage
from psd_tools.api.adjustments import AdjustmentLayer, FillLayer
from psd_tools.api.layers import ShapeLayer, SmartObjectLayer, TypeLayer
from psd_tools.constants import Tag


def kind(layer):
    if layer.is_group():
        return "group"  # artboards too
    for cls, name in ((TypeLayer, "text"), (SmartObjectLayer, "smartobject"),
                      (ShapeLayer, "shape"), (FillLayer, "fill"),
                      (AdjustmentLayer, "adjustment")):
        if isinstance(layer, cls):
            return name
    return "pixel"


def walk(container, prefix, out):
    for position, layer in enumerate(reversed(list(container)), start=1):
        path = prefix + str(position)
        out.append({
            "path": path,
            "name": layer.name,
            "kind": kind(layer),
            "visible": bool(layer.visible),
            "opacity": int(layer.opacity),
            "fillOpacity": int(layer.tagged_blocks.get_data(Tag.BLEND_FILL_OPACITY, 255)),
            "blendMode": layer.blend_mode.name.lower().replace("_", " "),
            "clipping": bool(layer.clipping_layer),
            "bbox": [int(v) for v in layer.bbox],
        })
        if layer.is_group():
            walk(layer, path + "/", out)


result = {}
for path in sys.argv[1:]:
    try:
        psd = PSDImage.open(path)
    except Exception:  # noqa: BLE001 - what psd-tools refuses is not compared
        continue
    members = []
    walk(psd, "", members)
    result[path] = members
json.dump(result, sys.stdout)
