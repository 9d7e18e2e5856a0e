#!/usr/bin/python3
"""How closely merged renders match the composites the host stored in the documents.

Usage: bench/render-fidelity.py [FOLDER] [--split PATH | --stand-in psdtools]
                                [--features] [--exceptions FILE] [--include-unversioned]

Every *.psd and *.psb under FOLDER (default tests/data/psd, recursive) is drawn whole with
`marrowfield-split --merge 0 --format png --srgb -o TMP DOC` (PATH by --split, default
build/bin/marrowfield-split), and the picture is compared with the document's stored composite
(its image data section, read here from the raw planes, never psd-tools' own rendering).

Eligible: documents with layers whose version info (image resource 1057) says the composite is
real. A composite with hasRealMergedData = 0 is a white placeholder; documents without resource
1057 come from other writers and may hold a stale composite, so they are counted apart unless
--include-unversioned is given.

Both sides are flattened on white and rounded once to 8 bits: the render (straight RGBA) as
255 - (255 - c) * a / 255; the stored composite is already matted on white where transparent, so
its colour planes are taken as they are, brought to sRGB the way the renderer brings the layers:
- RGB and Grayscale, 8 and 16 bits: values as stored (16 bits rounded to 8); an RGB profile that
  is not sRGB is applied with LittleCMS (PIL's ImageCms), as --srgb does.
- CMYK and Lab: through the embedded profile to sRGB, the profile's rendering intent with
  black-point compensation, evaluated exactly for each colour as the engine does (LittleCMS's
  precalculated grid, its default, is off by up to 17 levels where inks leave sRGB's gamut); CMYK without a profile by the fixed formula (inverted inks
  multiplied), Lab without one through Lab D50. 16-bit planes are rounded to 8 bits first, which
  may cost the comparison up to a level.
- 32 bits: linear light. A matrix profile with gamma curves (Photoshop embeds linear sRGB) is
  applied here by its colorants and curves, then sRGB's curve; without a profile a gamma of 1/2.2
  shows them. Other profiles are listed as "not compared (32-bit)". The stored composite is
  matted in linear light, the render in sRGB, so half-transparent pixels of 32-bit documents can
  differ by the matte alone.
- Indexed through its palette; Bitmap as black and white; Duotone and Multichannel by their first
  plane as grey.

Per document: the share of pixels within 2 levels on every channel, within 8, the mean absolute
error over all channels, and MATCH at 99.5 % or more within 2. A document that does not match and
uses layer effects or adjustment layers (visible ones) is "approximated", not a failure; names in
--exceptions FILE (one a line: the name as printed, then the reason; # starts a comment) are
listed apart. The exit status is 0 whatever the figures unless --require N asks for N matches;
1 when the tool itself cannot run or fewer match.

--stand-in psdtools draws with psd-tools' composite() (ignoring the stored composite) instead of
marrowfield-split, to check the comparison itself.
"""
import argparse
import logging
import os
import struct
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image, ImageCms
from psd_tools import PSDImage
from psd_tools.api.layers import AdjustmentLayer, FillLayer
from psd_tools.constants import BlendMode, ColorMode, Resource

MATCH_SHARE = 0.995

# sRGB's colorants adapted to D50, as every ICC v2/v4 sRGB profile holds them (columns R, G, B).
SRGB_D50 = np.array([[0.4361, 0.3851, 0.1431], [0.2225, 0.7169, 0.0606], [0.0139, 0.0971, 0.7141]])


def srgb_encode(linear):
    linear = np.clip(linear, 0.0, 1.0)
    return np.where(linear <= 0.0031308, linear * 12.92, 1.055 * np.power(linear, 1 / 2.4) - 0.055)


def to_8bit(values):
    return np.clip(np.floor(values * 255.0 + 0.5), 0, 255).astype(np.uint8)


def is_srgb_profile(icc):
    if not icc:
        return True
    try:
        profile = ImageCms.ImageCmsProfile(ImageCms.core.profile_frombytes(icc))
        description = ImageCms.getProfileDescription(profile).lower()
        return "srgb" in description and "linear" not in description
    except (OSError, ImageCms.PyCMSError):
        return True  # a profile LittleCMS cannot read counts as absent, as in the engine


def through_profile(image, icc, mode):
    """image (PIL, in mode) to an sRGB RGB image through icc, or the built-in space without one."""
    if icc:
        source = ImageCms.ImageCmsProfile(ImageCms.core.profile_frombytes(icc))
    elif mode == "LAB":
        source = ImageCms.createProfile("LAB", 5000)
    else:
        return None
    intent = ImageCms.getDefaultIntent(source)
    flags = ImageCms.FLAGS["BLACKPOINTCOMPENSATION"] | ImageCms.FLAGS["NOTPRECALC"]
    target = ImageCms.createProfile("sRGB")
    transform = ImageCms.buildTransform(source, target, mode, "RGB", intent, flags)
    return ImageCms.applyTransform(image, transform)


def icc_tags(icc):
    count = struct.unpack(">I", icc[128:132])[0]
    tags = {}
    for i in range(count):
        sig, offset, size = struct.unpack(">4sII", icc[132 + 12 * i : 144 + 12 * i])
        tags[sig] = icc[offset : offset + size]
    return tags


def curve_gamma(tag):
    """The gamma of a curv or para type-0 tag, or None for any other curve."""
    if tag[:4] == b"curv":
        n = struct.unpack(">I", tag[8:12])[0]
        return 1.0 if n == 0 else struct.unpack(">H", tag[12:14])[0] / 256.0 if n == 1 else None
    if tag[:4] == b"para" and struct.unpack(">H", tag[8:10])[0] == 0:
        return struct.unpack(">i", tag[12:16])[0] / 65536.0
    return None


def linear_to_srgb(planes, icc):
    """32-bit planes (H x W x 3 floats) to 8-bit sRGB, or None when the profile is not a matrix one."""
    if not icc:
        return to_8bit(np.power(np.clip(planes, 0.0, 1.0), 1 / 2.2))
    tags = icc_tags(icc)
    try:
        gammas = [curve_gamma(tags[k]) for k in (b"rTRC", b"gTRC", b"bTRC")]
        xyz = [struct.unpack(">3i", tags[k][8:20]) for k in (b"rXYZ", b"gXYZ", b"bXYZ")]
    except KeyError:
        return None
    if None in gammas:
        return None
    device = np.stack([np.power(np.clip(planes[..., i], 0.0, None), g) for i, g in enumerate(gammas)], -1)
    to_xyz = np.array(xyz, dtype=np.float64).T / 65536.0
    linear = device @ (np.linalg.inv(SRGB_D50) @ to_xyz).T
    return to_8bit(srgb_encode(linear))


def stored_planes(psd):
    """The stored composite's planes as an H x W x N array (uint8, uint16 or float32)."""
    header = psd._record.header
    data = psd._record.image_data.get_data(header)
    w, h = psd.width, psd.height
    if psd.depth == 1:
        bits = [np.unpackbits(np.frombuffer(d, np.uint8).reshape(h, -1), axis=1)[:, :w] for d in data]
        return np.stack([(1 - b) * 255 for b in bits], -1).astype(np.uint8)  # 1 is black
    dtype = {8: np.uint8, 16: ">u2", 32: ">f4"}[psd.depth]
    return np.stack([np.frombuffer(d, dtype).reshape(h, w) for d in data], -1)


def stored_flat(psd):
    """The stored composite as 8-bit sRGB on white (H x W x 3), or a reason it cannot be had."""
    planes = stored_planes(psd)
    icc = psd.image_resources.get_data(Resource.ICC_PROFILE)
    mode = psd.color_mode
    if psd.depth == 32:
        if mode != ColorMode.RGB:
            return "not compared (32-bit, not RGB)"
        flat = linear_to_srgb(planes[..., :3].astype(np.float64), icc)
        return "not compared (32-bit, profile not a matrix one)" if flat is None else flat
    if psd.depth == 16:
        planes = ((planes.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)
    return eight_bit_to_srgb(planes, mode, icc, psd)


def eight_bit_to_srgb(planes, mode, icc, psd):
    if mode == ColorMode.RGB:
        rgb = planes[..., :3]
        if is_srgb_profile(icc):
            return np.ascontiguousarray(rgb)
        return np.asarray(through_profile(Image.fromarray(np.ascontiguousarray(rgb)), icc, "RGB"))
    if mode in (ColorMode.GRAYSCALE, ColorMode.DUOTONE, ColorMode.MULTICHANNEL, ColorMode.BITMAP):
        return np.repeat(planes[..., :1], 3, axis=2)
    if mode == ColorMode.INDEXED:
        palette = np.frombuffer(psd._record.color_mode_data.value[:768], np.uint8).reshape(3, 256).T
        return palette[planes[..., 0]]
    if mode == ColorMode.CMYK:
        inks = 255 - planes[..., :4]  # stored inverted: 255 is no ink
        converted = through_profile(Image.fromarray(np.ascontiguousarray(inks), "CMYK"), icc, "CMYK")
        if converted is None:
            return cmyk_formula(planes[..., :4])
        return np.asarray(converted)
    if mode == ColorMode.LAB:
        lab = Image.fromarray(np.ascontiguousarray(planes[..., :3]), "LAB")
        return np.asarray(through_profile(lab, icc, "LAB"))
    return "not compared (colour mode %s)" % mode.name


def cmyk_formula(stored):
    """Stored (inverted) CMYK to RGB by multiplying each colour by black, rounding once."""
    s = stored.astype(np.uint32)
    return ((s[..., :3] * s[..., 3:4] + 127) // 255).astype(np.uint8)


def flatten_on_white(image):
    """An RGBA (or any) picture as 8-bit RGB on white, rounded once."""
    if image.mode not in ("RGB", "RGBA"):
        image = image.convert("RGBA")
    rgba = np.asarray(image.convert("RGBA")).astype(np.uint32)
    alpha = rgba[..., 3:4]
    return (255 - ((255 - rgba[..., :3]) * alpha + 127) // 255).astype(np.uint8)


def render_as_srgb(path):
    """A rendered PNG flattened on white, through its embedded profile when that is not sRGB."""
    with Image.open(path) as image:
        image.load()
        icc = image.info.get("icc_profile")
        flat = flatten_on_white(image)
    if icc and not is_srgb_profile(icc):
        flat = np.asarray(through_profile(Image.fromarray(flat), icc, "RGB"))
    return flat


def features(psd):
    """The rendering features a document's layers use (visible layers, but for "hidden layers")."""
    found = set()
    for layer in psd.descendants():
        if not layer.visible:
            found.add("hidden layers")
        if not layer.is_visible():
            continue
        if layer.has_effects() and layer.effects.enabled and any(e.enabled for e in layer.effects):
            found.add("effects")
        if isinstance(layer, AdjustmentLayer):
            found.add("adjustments")
        if isinstance(layer, FillLayer):
            found.add("fill layers")
        if layer.has_vector_mask():
            found.add("vector masks")
        if layer.clipping_layer:
            found.add("clipping")
        if layer.is_group():
            if layer.blend_mode != BlendMode.PASS_THROUGH:
                found.add("isolated groups")
        elif layer.blend_mode != BlendMode.NORMAL:
            found.add("blend modes")
    return sorted(found)


def ineligible_reason(psd, include_unversioned):
    if not any(True for _ in psd.descendants()):
        return "no layers"
    version = psd.image_resources.get_data(Resource.VERSION_INFO)
    if version is None:
        return None if include_unversioned else "no version info"
    return None if version.has_composite else "placeholder composite"


def render_split(split, doc, out):
    """Runs marrowfield-split on doc into out; the picture's path, or a failure's first line."""
    try:
        run = subprocess.run([split, "--merge", "0", "--format", "png", "--srgb", "-o", out, doc],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=900)
    except subprocess.TimeoutExpired:
        return None, "render timed out"
    pictures = [f for f in os.listdir(out) if f.lower().endswith(".png")]
    stem = os.path.splitext(os.path.basename(doc))[0] + ".png"
    if stem in pictures or len(pictures) == 1:
        return os.path.join(out, stem if stem in pictures else pictures[0]), None
    lines = run.stderr.decode("utf-8", "replace").strip().splitlines()
    return None, "render failed (status %d): %s" % (run.returncode, lines[0] if lines else "no picture")


def render_psdtools(psd, doc, out):
    """psd-tools' own composite, brought to straight sRGB RGBA as marrowfield-split writes it."""
    image = psd.composite(ignore_preview=True)
    alpha = image.getchannel("A") if "A" in image.getbands() else None
    icc = psd.image_resources.get_data(Resource.ICC_PROFILE)
    if image.mode in ("CMYK", "LAB"):
        converted = through_profile(image.convert(image.mode), icc, image.mode)
        image = converted if converted is not None else image.convert("RGB")
    elif image.mode in ("RGB", "RGBA") and not is_srgb_profile(icc):
        image = through_profile(image.convert("RGB"), icc, "RGB")
    image = image.convert("RGB")
    if alpha is not None:
        image.putalpha(alpha)
    target = os.path.join(out, os.path.splitext(os.path.basename(doc))[0] + ".png")
    image.save(target)
    return target, None


def compare(rendered, stored):
    if rendered.shape != stored.shape:
        return None
    diff = np.abs(rendered.astype(np.int16) - stored.astype(np.int16))
    worst = diff.max(axis=2)
    return float((worst <= 2).mean()), float((worst <= 8).mean()), float(diff.mean())


def measure(path, psd, args):
    """(outcome, figures or detail) for one eligible document."""
    try:
        stored = stored_flat(psd)
    except Exception as error:  # psd-tools cannot decode every composite (RLE of 1-bit planes)
        stored = "not compared (stored composite unreadable: %s)" % error
    if isinstance(stored, str):
        return "not compared", stored
    with tempfile.TemporaryDirectory(prefix="mf-fidelity-") as out:
        try:
            if args.stand_in == "psdtools":
                picture, failure = render_psdtools(psd, path, out)
            else:
                picture, failure = render_split(args.split, path, out)
        except Exception as error:  # a stand-in that cannot draw a document fails that document
            picture, failure = None, "render failed: %s" % error
        if failure:
            return "failed", failure
        figures = compare(render_as_srgb(picture), stored)
    if figures is None:
        return "failed", "render is not canvas-sized"
    return ("MATCH" if figures[0] >= MATCH_SHARE else "differs"), figures


def documents(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        found += [os.path.join(root, f) for f in sorted(files) if f.lower().endswith((".psd", ".psb"))]
    return found


def read_exceptions(path):
    known = {}
    if path:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    name, *reason = line.split(None, 1)
                    known[name] = reason[0] if reason else "known exception"
    return known


def parse_args():
    parser = argparse.ArgumentParser(description="Merged renders against the stored composites.")
    parser.add_argument("folder", nargs="?", default="tests/data/psd")
    parser.add_argument("--split", default="build/bin/marrowfield-split")
    parser.add_argument("--stand-in", choices=["psdtools"], help="draw with psd-tools instead")
    parser.add_argument("--features", action="store_true", help="print the features each uses")
    parser.add_argument("--exceptions", metavar="FILE", help="known exceptions: NAME REASON a line")
    parser.add_argument("--require", type=int, default=0, metavar="N",
                        help="exit with status 1 when fewer than N documents match")
    parser.add_argument("--include-unversioned", action="store_true",
                        help="compare documents without version info too")
    return parser.parse_args()


def check_split(split):
    """The tool cannot measure anything with a binary that has no --merge: say so and stop."""
    if not os.access(split, os.X_OK):
        sys.exit("render-fidelity: %s is missing (build marrowfield-split, or give --split)" % split)
    shown = subprocess.run([split, "--help"], capture_output=True, text=True)
    if "--merge" not in shown.stdout + shown.stderr:
        sys.exit("render-fidelity: %s does not support --merge" % split)


def report_line(name, outcome, figures, used, args):
    if isinstance(figures, tuple):
        text = "%-44s %8.2f %% %8.2f %% %8.3f  %s" % (
            name, 100 * figures[0], 100 * figures[1], figures[2], outcome)
    else:
        text = "%-44s %s: %s" % (name, outcome, figures)
    if args.features:
        text += "  [%s]" % ", ".join(used) if used else "  [plain]"
    print(text, flush=True)


def classify(outcome, used):
    if outcome == "differs":
        return "approximated" if {"effects", "adjustments"} & set(used) else "FAIL"
    return outcome


def run(args):
    known = read_exceptions(args.exceptions)
    root = args.folder
    results, ineligible = [], {}
    print("%-44s %10s %10s %8s  result" % ("document", "within 2", "within 8", "mean"))
    for path in documents(root):
        name = os.path.relpath(path, root)
        try:
            psd = PSDImage.open(path)
            reason = ineligible_reason(psd, args.include_unversioned)
            used = features(psd)
        except Exception as error:  # an unreadable document is not the tool failing
            ineligible.setdefault("unreadable by psd-tools", []).append("%s (%s)" % (name, error))
            continue
        if reason:
            ineligible.setdefault(reason, []).append(name)
            continue
        outcome, figures = measure(path, psd, args)
        outcome = classify(outcome, used)
        if name in known:
            outcome = "known exception"
        results.append((name, outcome, figures, used))
        report_line(name, outcome, figures, used, args)
    return results, ineligible, known


def summarise(results, ineligible, known, args):
    def names(outcome):
        return [r for r in results if r[1] == outcome]

    for outcome in ("known exception", "not compared", "approximated", "failed", "FAIL"):
        if names(outcome):
            print("%s (%d):" % (outcome, len(names(outcome))))
            for name, _, figures, _ in names(outcome):
                detail = known[name] if outcome == "known exception" else figures
                print("  " + name + (": " + detail if isinstance(detail, str) else ""))
    for reason, listed in sorted(ineligible.items()):
        print("not eligible, %s (%d): %s" % (reason, len(listed), ", ".join(listed)))
    if args.features:
        tally = {}
        for _, outcome, _, used in results:
            for feature in used:
                tally.setdefault(feature, [0, 0])[0] += 1
                tally[feature][1] += outcome == "MATCH"
        for feature, (count, matched) in sorted(tally.items()):
            print("feature %-16s used by %2d, matched %2d" % (feature, count, matched))
    counted = [r for r in results if r[1] != "known exception"]
    print("matched %d/%d (%d approximated, %d failed, %d not compared, %d known exceptions, "
          "%d not eligible)" % (len(names("MATCH")), len(counted), len(names("approximated")),
                                len(names("FAIL")) + len(names("failed")), len(names("not compared")),
                                len(names("known exception")), sum(map(len, ineligible.values()))))
    return len(names("MATCH"))


def main():
    warnings.simplefilter("ignore")  # psd-tools warns of every block it does not know
    logging.disable(logging.CRITICAL)
    args = parse_args()
    if not os.path.isdir(args.folder):
        sys.exit("render-fidelity: %s is not a folder" % args.folder)
    if not args.stand_in:
        check_split(args.split)
    matched = summarise(*run(args), args)
    return 1 if matched < args.require else 0


if __name__ == "__main__":
    sys.exit(main())
