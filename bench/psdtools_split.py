"""The reference side of the benchmark: psd-tools doing marrowfield-split's work.

Usage: psdtools_split.py jpg|bmp|psd OUTDIR FILE.psd
Every pixel layer's image (layer.topil()) goes to its own file: JPEG at quality
100 (flattened on white, as JPEG has no alpha), BMP (32-bit with alpha) or a PSD
document of its own (PSDImage.frompil).
"""
import os
import sys

from PIL import Image
from psd_tools import PSDImage


def main():
    fmt, outdir, path = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(outdir, exist_ok=True)
    psd = PSDImage.open(path)
    for n, layer in enumerate(l for l in psd.descendants() if not l.is_group()):
        image = layer.topil()
        if image is None:
            continue
        target = os.path.join(outdir, "%d_%s.%s" % (n + 1, layer.name, fmt))
        if fmt == "jpg":
            flat = Image.new("RGB", image.size, (255, 255, 255))
            flat.paste(image, mask=image.getchannel("A") if image.mode == "RGBA" else None)
            flat.save(target, quality=100)
        elif fmt == "psd":
            PSDImage.frompil(image).save(target)
        else:
            image.save(target)


if __name__ == "__main__":
    main()
