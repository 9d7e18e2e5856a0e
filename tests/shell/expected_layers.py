# Prints, per document, the output names the layer walk must produce, as psd-tools
# sees the document: top-most member first, positions from 1, groups as prefixes,
# one line per ordinary layer that has pixels inside the canvas.
import os
import sys

from psd_tools import PSDImage


def walk(container, prefix, out, canvas):
    members = list(container)[::-1]  # psd-tools lists bottom-first
    for position, layer in enumerate(members, start=1):
        if layer.is_group():
            walk(layer, prefix + "_" + layer.name, out, canvas)
            continue
        left, top, right, bottom = layer.bbox
        w, h = canvas
        if max(left, 0) < min(right, w) and max(top, 0) < min(bottom, h):
            out.append("%s_%d_%s" % (prefix, position, layer.name))


for path in sys.argv[1:]:
    psd = PSDImage.open(path)
    base = os.path.basename(path).rsplit(".", 1)[0]
    names = []
    walk(psd, base, names, psd.size)
    for name in names:
        print(name)
