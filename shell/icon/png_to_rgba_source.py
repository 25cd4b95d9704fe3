"""Writes a C++ source holding the pixels of a PNG as raw RGBA bytes.

    png_to_rgba_source.py ICON.png OUT.cpp SIZE

Reads the 8-bit RGBA, non-interlaced PNG that rsvg-convert writes (any other kind is
refused), so the window icon is compiled in and nothing is read from disk at run time.
"""
import struct
import sys
import zlib


def read_rgba(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, header, idat = 8, None, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        sys.exit(f"{path}: no image header")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: expected 8-bit RGBA without interlacing")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                sys.exit(f"{path}: unknown row filter {kind}")
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)


def main():
    png, out, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    width, height, pixels = read_rgba(png)
    if (width, height) != (size, size):
        sys.exit(f"{png}: {width}x{height}, expected {size}x{size}")
    lines = []
    for i in range(0, len(pixels), 16):
        lines.append("  " + ", ".join(str(v) for v in pixels[i : i + 16]) + ",")
    with open(out, "w") as f:
        f.write(f"// Made at build time from {png.rsplit('/', 1)[-1]}.\n")
        f.write('#include "shell/icon/window_icon.h"\n\n')
        f.write("namespace brenvik {\n\n")
        f.write(f"const std::array<uint8_t, {len(pixels)}> WINDOW_ICON_RGBA = {{\n")
        f.write("\n".join(lines))
        f.write("\n};\n\n}  // namespace brenvik\n")


main()
