# Checks manifests that marrowfield-split wrote against the schema and against psd-tools'
# view of each document: every layer's visibility and bounds, the files named, and where
# each file's pixels lie (with --canvas, a canvas-sized file transparent outside the
# layer's bounding box); with --visible-only, that exactly the layers psd-tools finds
# hidden, themselves or through a group, were passed over as hidden. Prints one line per
# disagreement; exits 1 when there is any.
import json
import os
import sys

import jsonschema
from PIL import Image
from psd_tools import PSDImage

schema = json.load(open(sys.argv[1]))
visible_only = sys.argv[2] == "--visible-only"
problems = []


def check(manifest_path):
    folder = os.path.dirname(manifest_path)
    manifest = json.load(open(manifest_path))
    for error in jsonschema.Draft202012Validator(schema).iter_errors(manifest):
        problems.append("%s: %s" % (manifest_path, error.message))
    psd = PSDImage.open(manifest["document"])
    if (manifest["width"], manifest["height"]) != psd.size:
        problems.append("%s: canvas %s" % (manifest_path, psd.size))
    theirs = {}

    def walk(container, groups):
        for position, layer in enumerate(list(container)[::-1], start=1):
            theirs[(tuple(groups), position)] = layer
            if layer.is_group():
                walk(layer, groups + [layer.name])

    walk(psd, [])
    ours = {(tuple(m["groups"]), m["position"]): m for m in manifest["members"]}
    if ours.keys() != theirs.keys():
        problems.append("%s: members %s" % (manifest_path, sorted(ours.keys() ^ theirs.keys())))
    for key in ours.keys() & theirs.keys():
        m, layer = ours[key], theirs[key]
        where = "%s: %s" % (manifest_path, "/".join(key[0] + (m["name"],)))
        if m["visible"] != layer.visible:
            problems.append("%s: visible %s" % (where, layer.visible))
        if not layer.is_group() and (m.get("why") == "hidden") != (visible_only and not layer.is_visible()):
            problems.append("%s: hidden %s" % (where, m.get("why")))
        if layer.is_group() or m["file"] is None:
            continue
        bounds = [m["bounds"][k] for k in ("left", "top", "right", "bottom")]
        if tuple(bounds) != tuple(layer.bbox):
            problems.append("%s: bounds %s, psd-tools %s" % (where, bounds, layer.bbox))
        image = Image.open(os.path.join(folder, m["file"]))
        left, top, right, bottom = layer.bbox
        inside = (max(left, 0), max(top, 0), min(right, psd.width), min(bottom, psd.height))
        if manifest["canvas"]:
            if image.size != psd.size:
                problems.append("%s: size %s" % (where, image.size))
            elif image.mode == "RGBA":
                drawn = image.getchannel("A").getbbox()
                if drawn and not (inside[0] <= drawn[0] and inside[1] <= drawn[1]
                                  and drawn[2] <= inside[2] and drawn[3] <= inside[3]):
                    problems.append("%s: drawn at %s outside %s" % (where, drawn, inside))
        elif (m["place"]["left"], m["place"]["top"]) != inside[:2]:
            problems.append("%s: placed at %s, psd-tools %s" % (where, m["place"], inside[:2]))


for path in sys.argv[3 if visible_only else 2:]:
    check(path)
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
