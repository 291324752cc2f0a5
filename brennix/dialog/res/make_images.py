#!/usr/bin/env python3
"""Draws the pictures of Brennix.exe and writes them into the folder given as argument.

    make_images.py <output folder>

Writes, as the resource script Brennix.rc names them:
    brennix_status_flash.bmp     134  FS_FLASH     a chip
    brennix_status_execute.bmp   135  FS_EXECUTE   a lightning bolt
    brennix_status_conflict.bmp  136  FS_CONFLICT  a red cross
    brennix_status_skipped.bmp   138  FS_SKIPPED   a prohibition sign
    brennix_status_missing.bmp   139  FS_MISSING   a broken grey bar
    brennix_status_verify.bmp    140  FS_VERIFY    a green tick
    brennix_status_erase.bmp     142  FS_ERASE     an eraser
    brennix_logo.bmp             137  the tall picture beside the dialog's controls, 57 x 230
    brennix.ico                  128  the program's icon, 16 x 16 and 32 x 32

The status pictures are 16 x 16, 24 bits, on a background of exactly RGB(128,128,128): the
file list's image list takes that grey as its mask colour, so no pixel inside a picture may
have it (check_status_picture refuses one that does). Everything is drawn here from simple
shapes, with the standard library only, so the build needs nothing but python3 and the
pictures can be changed by editing this file.
"""

import math
import os
import struct
import sys

MASK_GREY = (128, 128, 128)


class Canvas:
    """A picture of w x h pixels, row 0 at the top. A pixel is an (r, g, b) tuple, or None
    for "transparent" (only icons use that; bitmaps have no transparency)."""

    def __init__(self, w, h, background):
        self.w = w
        self.h = h
        self.px = [[background] * w for _ in range(h)]

    def get(self, x, y):
        return self.px[y][x]

    def put(self, x, y, color):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.px[y][x] = color

    def rect(self, x0, y0, x1, y1, color):
        """Fills the rectangle from (x0, y0) to (x1, y1), both corners included."""
        for y in range(max(0, y0), min(self.h, y1 + 1)):
            for x in range(max(0, x0), min(self.w, x1 + 1)):
                self.px[y][x] = color

    def paint(self, mask, fill, outline=None, diagonal=False):
        """Paints the pixels of a mask (a set of (x, y)) with fill; with an outline colour,
        the mask's edge pixels (those with a neighbour outside it: the four direct ones, or
        all eight with diagonal) get that colour instead, which keeps a shape readable on
        both the white list view and the grey dialog."""
        if diagonal:
            steps = [(dx, dy) for dx in (-1, 0, 1) for dy in (-1, 0, 1) if dx or dy]
        else:
            steps = [(1, 0), (-1, 0), (0, 1), (0, -1)]
        for (x, y) in mask:
            edge = outline is not None and any((x + dx, y + dy) not in mask for dx, dy in steps)
            self.put(x, y, outline if edge else fill)


# Shapes are sets of pixels whose centre (x + 0.5, y + 0.5) lies inside; coordinates are in
# pixels of the picture, as floats.

def shape(w, h, inside):
    return {(x, y) for y in range(h) for x in range(w) if inside(x + 0.5, y + 0.5)}


def polygon(w, h, points):
    """Pixels inside a polygon (even-odd rule)."""
    def inside(px, py):
        hit = False
        n = len(points)
        for i in range(n):
            (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
            if (ay > py) != (by > py):
                cross = ax + (py - ay) * (bx - ax) / (by - ay)
                if px < cross:
                    hit = not hit
        return hit
    return shape(w, h, inside)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def stroke(w, h, points, width):
    """Pixels within width / 2 of the polyline through points (round joins and ends)."""
    segments = list(zip(points, points[1:]))

    def inside(px, py):
        return any(segment_distance(px, py, ax, ay, bx, by) <= width / 2
                   for (ax, ay), (bx, by) in segments)
    return shape(w, h, inside)


def disc(w, h, cx, cy, r):
    return shape(w, h, lambda px, py: math.hypot(px - cx, py - cy) <= r)


def box(x0, y0, x1, y1):
    """Pixels of the rectangle from (x0, y0) to (x1, y1), both corners included."""
    return {(x, y) for y in range(y0, y1 + 1) for x in range(x0, x1 + 1)}


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


# --- Block letters -------------------------------------------------------------------------

GLYPHS = {
    'B': ["XXXX.", "X...X", "X...X", "XXXX.", "X...X", "X...X", "XXXX."],
    'R': ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    'E': ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    'N': ["X...X", "XX..X", "XX..X", "X.X.X", "X..XX", "X..XX", "X...X"],
    'I': ["XXX", ".X.", ".X.", ".X.", ".X.", ".X.", "XXX"],
    'X': ["X...X", "X...X", ".X.X.", "..X..", ".X.X.", "X...X", "X...X"],
    'Q': [".XXX.", "X...X", "X...X", "X...X", "X.X.X", "X..X.", ".XX.X"],
    'U': ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    'O': [".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    'V': ["X...X", "X...X", "X...X", "X...X", "X...X", ".X.X.", "..X.."],
    'L': ["X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"],
}


def text_mask(text, sx, sy, gap):
    """The pixels of text in the block letters above, each font pixel sx wide and sy high,
    gap pixels between letters; returns (mask, width, height)."""
    mask = set()
    x = 0
    for ch in text:
        rows = GLYPHS[ch]
        for gy, row in enumerate(rows):
            for gx, cell in enumerate(row):
                if cell == 'X':
                    mask |= box(x + gx * sx, gy * sy, x + gx * sx + sx - 1, gy * sy + sy - 1)
        x += len(rows[0]) * sx + gap
    return mask, x - gap, 7 * sy


def rotate_left(mask, w):
    """Turns a mask a quarter to the left (text then reads from bottom to top, like the
    spine of a book); a picture w wide becomes w high."""
    return {(y, w - 1 - x) for (x, y) in mask}


def shifted(mask, dx, dy):
    return {(x + dx, y + dy) for (x, y) in mask}


# --- The seven status pictures of the file list (16 x 16) -----------------------------------

def status_flash():
    """FS_FLASH: an integrated circuit, a dark body with silver pins on both sides."""
    c = Canvas(16, 16, MASK_GREY)
    for y in (3, 5, 7, 9, 11):
        c.rect(1, y, 3, y, (200, 200, 208))
        c.rect(12, y, 14, y, (200, 200, 208))
        c.put(1, y, (150, 150, 160))
        c.put(14, y, (150, 150, 160))
    c.paint(box(4, 1, 11, 13), (60, 60, 72), (0, 0, 0))
    c.rect(5, 2, 10, 2, (96, 96, 112))   # light catching the top of the package
    c.put(6, 4, (210, 210, 220))         # the pin-1 mark
    return c


def status_execute():
    """FS_EXECUTE: a yellow lightning bolt with an orange rim."""
    c = Canvas(16, 16, MASK_GREY)
    bolt = polygon(16, 16, [(8.4, 0.0), (14.2, 0.0), (10.4, 5.4), (14.6, 5.4), (3.4, 16.0),
                            (6.4, 9.6), (1.6, 9.6)])
    c.paint(bolt, (255, 224, 32), (200, 88, 0))
    return c


def status_conflict():
    """FS_CONFLICT: a red cross."""
    c = Canvas(16, 16, MASK_GREY)
    cross = stroke(16, 16, [(3.2, 3.2), (12.8, 12.8)], 3.8) | \
        stroke(16, 16, [(12.8, 3.2), (3.2, 12.8)], 3.8)
    c.paint(cross, (232, 24, 24), (144, 0, 0))
    return c


def status_skipped():
    """FS_SKIPPED: a prohibition sign, a red ring with a bar across a white face."""
    c = Canvas(16, 16, MASK_GREY)
    c.paint(disc(16, 16, 8, 8, 7.7), (216, 0, 0), (150, 0, 0), diagonal=True)
    c.paint(disc(16, 16, 8, 8, 5.0), (255, 255, 255))
    bar = stroke(16, 16, [(4.2, 4.2), (11.8, 11.8)], 2.9)
    c.paint(bar, (216, 0, 0))
    return c


def status_missing():
    """FS_MISSING: a grey bar broken in two, the right half fallen a little."""
    c = Canvas(16, 16, MASK_GREY)
    left = polygon(16, 16, [(0.0, 4.0), (8.2, 4.0), (6.6, 6.6), (8.6, 8.4), (7.0, 10.0),
                            (0.0, 10.0)])
    right = polygon(16, 16, [(10.0, 5.2), (16.0, 6.6), (16.0, 12.8), (9.0, 11.2), (10.8, 9.6),
                             (8.8, 7.6)])
    c.paint(left, (176, 176, 176), (56, 56, 56))
    c.paint(right, (176, 176, 176), (56, 56, 56))
    c.rect(1, 5, 5, 5, (232, 232, 232))   # light on the top edge of the intact half
    return c


def status_verify():
    """FS_VERIFY: a green tick."""
    c = Canvas(16, 16, MASK_GREY)
    tick = stroke(16, 16, [(2.6, 8.4), (6.2, 12.2), (13.6, 3.0)], 3.6)
    c.paint(tick, (24, 176, 24), (0, 88, 0))
    return c


def status_erase():
    """FS_ERASE: an eraser lying on a slant, pink rubbing end below, blue sleeve above, with
    the trace it leaves under it."""
    c = Canvas(16, 16, MASK_GREY)
    cx, cy = 8.6, 7.0
    r2 = math.sqrt(0.5)

    def along(px, py):   # position along the eraser, from its lower-left end up to its top
        return ((px - cx) - (py - cy)) * r2

    def across(px, py):
        return ((px - cx) + (py - cy)) * r2

    body = shape(16, 16, lambda px, py: abs(along(px, py)) <= 7.6 and abs(across(px, py)) <= 3.3)
    rubber = {p for p in body if along(p[0] + 0.5, p[1] + 0.5) < 0.6}
    sleeve = body - rubber
    c.paint(rubber, (248, 152, 184), (40, 40, 64))
    c.paint(sleeve, (64, 112, 224), (40, 40, 64))
    c.rect(0, 15, 7, 15, (40, 40, 64))
    return c


STATUS_PICTURES = [
    ("brennix_status_flash.bmp", status_flash),
    ("brennix_status_execute.bmp", status_execute),
    ("brennix_status_conflict.bmp", status_conflict),
    ("brennix_status_skipped.bmp", status_skipped),
    ("brennix_status_missing.bmp", status_missing),
    ("brennix_status_verify.bmp", status_verify),
    ("brennix_status_erase.bmp", status_erase),
]


def check_status_picture(name, c):
    """A status picture must leave a background border of mask grey and use that grey
    nowhere else, or the image list would punch holes into the picture."""
    if (c.w, c.h) != (16, 16):
        raise SystemExit(f"{name}: {c.w}x{c.h}, the image list takes 16x16")
    background = _reachable_background(c)
    for y in range(c.h):
        for x in range(c.w):
            if c.get(x, y) == MASK_GREY and (x, y) not in background:
                raise SystemExit(f"{name}: mask grey inside the picture at {x},{y}")


def _reachable_background(c):
    seen = set()
    todo = [(x, y) for x in range(c.w) for y in (0, c.h - 1)] + \
           [(x, y) for y in range(c.h) for x in (0, c.w - 1)]
    while todo:
        x, y = todo.pop()
        if (x, y) in seen or not (0 <= x < c.w and 0 <= y < c.h) or c.get(x, y) != MASK_GREY:
            continue
        seen.add((x, y))
        todo += [(x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)]
    return seen


# --- The display with the down arrow (program icon and logo) --------------------------------

def draw_display(c, x0, y0, w, h, arrow):
    """A flat-panel display with its stand, its bezel's top-left corner at (x0, y0), the
    bezel w x h; below it a neck and a foot. With arrow, a green arrow points down into the
    screen: a download into the display."""
    frame = (24, 24, 32)
    bezel = (72, 72, 84)
    border = max(2, w // 10)
    c.paint(box(x0, y0, x0 + w - 1, y0 + h - 1), bezel, frame)
    sx0, sy0 = x0 + border, y0 + border
    sx1, sy1 = x0 + w - 1 - border, y0 + h - 1 - border
    for y in range(sy0, sy1 + 1):
        t = (y - sy0) / max(1, sy1 - sy0)
        c.rect(sx0, y, sx1, y, mix((40, 120, 230), (8, 40, 140), t))
    neck_w = max(2, w // 5)
    nx0 = x0 + (w - neck_w) // 2
    neck_h = max(1, h // 8)
    c.paint(box(nx0, y0 + h, nx0 + neck_w - 1, y0 + h + neck_h - 1), bezel, frame)
    foot_w = max(4, w * 3 // 5)
    fx0 = x0 + (w - foot_w) // 2
    foot_h = max(2, h // 8)
    fy0 = y0 + h + neck_h
    c.paint(box(fx0, fy0, fx0 + foot_w - 1, fy0 + foot_h - 1), bezel, frame)
    if arrow:
        mid = x0 + w / 2
        sh = sy1 - sy0 + 1
        shaft = max(4, w // 6)
        head = max(10, w // 2)
        top = sy0 - border / 2
        neck_y = sy0 + sh * 0.42
        tip = sy1 + 1 + border / 2
        pts = [(mid - shaft / 2, top), (mid + shaft / 2, top), (mid + shaft / 2, neck_y),
               (mid + head / 2, neck_y), (mid, tip), (mid - head / 2, neck_y),
               (mid - shaft / 2, neck_y)]
        # Below 24 pixels an outline would leave no green inside the arrow.
        outline = (0, 72, 0) if w >= 24 else None
        c.paint(polygon(c.w, c.h, pts), (56, 208, 56), outline, diagonal=True)
    return fy0 + foot_h


def icon_image(size):
    c = Canvas(size, size, None)
    if size == 16:
        draw_display(c, 0, 1, 16, 11, arrow=True)
    else:
        draw_display(c, 1, 2, 30, 21, arrow=True)
    return c


# --- The logo (57 x 230) --------------------------------------------------------------------

def logo():
    w, h = 57, 230
    c = Canvas(w, h, None)
    for y in range(h):
        c.rect(0, y, w - 1, y, mix((12, 28, 76), (28, 84, 164), y / (h - 1)))
    # A raised edge, as the controls beside it have.
    c.rect(0, 0, w - 1, 0, (96, 140, 208))
    c.rect(0, 0, 0, h - 1, (96, 140, 208))
    c.rect(0, h - 1, w - 1, h - 1, (4, 12, 40))
    c.rect(w - 1, 0, w - 1, h - 1, (4, 12, 40))

    bottom = draw_display(c, 7, 10, 43, 31, arrow=True)

    # The product name down the middle, reading upwards, white with a shadow.
    letters, tw, th = text_mask("BRENNIX", 3, 4, 3)
    upright = rotate_left(letters, tw)      # now th wide and tw high
    x0 = (w - th) // 2
    y0 = bottom + 14
    c.paint(shifted(upright, x0 + 2, y0 + 2), (4, 12, 40))
    c.paint(shifted(upright, x0, y0), (255, 255, 255))

    # The maker's name along the foot.
    maker, mw, mh = text_mask("QUORVEL", 1, 2, 2)
    mx0 = (w - mw) // 2
    my0 = h - 10 - mh
    c.rect(5, my0 - 6, w - 6, my0 - 6, (120, 168, 232))
    c.paint(shifted(maker, mx0, my0), (220, 232, 255))
    if y0 + tw > my0 - 10:
        raise SystemExit("logo: the name runs into the maker's line")
    return c


# --- File formats ---------------------------------------------------------------------------

def bmp_bytes(c):
    """A 24-bit Windows bitmap file: rows bottom-up, blue-green-red, each padded to 4 bytes."""
    row_size = (c.w * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(c.h - 1, -1, -1):
        row = bytearray()
        for x in range(c.w):
            r, g, b = c.get(x, y)
            row += bytes((b, g, r))
        row += bytes(row_size - len(row))
        pixels += row
    header = struct.pack("<IiiHHIIiiII", 40, c.w, c.h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    file_header = struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0,
                              14 + len(header))
    return file_header + header + pixels


def ico_bytes(images):
    """An icon file with one 24-bit image per canvas; None pixels are transparent through
    the AND mask (black in the colour part, as the format wants)."""
    entries = bytearray()
    data = bytearray()
    offset = 6 + 16 * len(images)
    for c in images:
        xor_row = (c.w * 3 + 3) & ~3
        and_row = ((c.w + 31) // 32) * 4
        xor = bytearray()
        mask = bytearray()
        for y in range(c.h - 1, -1, -1):
            row = bytearray()
            bits = bytearray(and_row)
            for x in range(c.w):
                p = c.get(x, y)
                if p is None:
                    row += bytes(3)
                    bits[x // 8] |= 0x80 >> (x % 8)
                else:
                    row += bytes((p[2], p[1], p[0]))
            row += bytes(xor_row - len(row))
            xor += row
            mask += bits
        header = struct.pack("<IiiHHIIiiII", 40, c.w, c.h * 2, 1, 24, 0, len(xor) + len(mask),
                             0, 0, 0, 0)
        image = header + xor + mask
        entries += struct.pack("<BBBBHHII", c.w % 256, c.h % 256, 0, 0, 1, 24, len(image),
                               offset + len(data))
        data += image
    return struct.pack("<HHH", 0, 1, len(images)) + entries + data


def write_file(path, content):
    """Writes through a temporary file, so a build that is stopped halfway never leaves a
    truncated picture that looks up to date."""
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(content)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_images.py <output folder>\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for name, draw in STATUS_PICTURES:
        c = draw()
        check_status_picture(name, c)
        write_file(os.path.join(out, name), bmp_bytes(c))
    write_file(os.path.join(out, "brennix_logo.bmp"), bmp_bytes(logo()))
    write_file(os.path.join(out, "brennix.ico"), ico_bytes([icon_image(16), icon_image(32)]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
