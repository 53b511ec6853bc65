#!/usr/bin/python3
"""Pictures for the media cleaner's tests, made and decoded with Pillow.

  media_tool.py make jpeg|png|webp PATH   writes a small picture with an ICC profile
  media_tool.py pixels PATH PATH          prints "same" when both decode to the same pixels
"""
import sys

from PIL import Image, ImageCms


def make(kind, path):
    width, height = 24, 16
    picture = Image.new("RGB", (width, height))
    picture.putdata([((x * 37 + y * 11) % 256, (x * y * 5) % 256, (255 - x * 9 + y * 3) % 256)
                     for y in range(height) for x in range(width)])
    icc = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    if kind == "jpeg":
        picture.save(path, "JPEG", quality=90, icc_profile=icc)
    elif kind == "png":
        picture.save(path, "PNG", icc_profile=icc)
    elif kind == "webp":
        picture.save(path, "WEBP", lossless=True, icc_profile=icc)
    else:
        raise SystemExit("unknown kind " + kind)


def pixels(first, second):
    a, b = Image.open(first), Image.open(second)
    a.load()
    b.load()
    same = a.mode == b.mode and a.size == b.size and a.tobytes() == b.tobytes()
    print("same" if same else "different: %s %s / %s %s" % (a.mode, a.size, b.mode, b.size))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "pixels":
        pixels(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
