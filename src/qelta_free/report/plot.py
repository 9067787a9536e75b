"""plot_tree: render the DOT diagram through Graphviz and show it."""
import datetime
import math
import struct
import zlib

from qelta_free.model import display, lazy
from qelta_free.model.display import in_notebook

plt = lazy.module("matplotlib.pyplot")
mpimg = lazy.module("matplotlib.image")
Image = lazy.module("PIL.Image")

DPI = 500
# Longest side, in pixels, of the picture drawn on screen; the file keeps every pixel.
SHOWN_PIXELS = 6000
DEPTH0_NOTE = "Depth-0 QELTA\u2122 tree: no tree structure to plot. Use print_model() instead."


def file_base_name(filename, indiv, today=None):
    """A given name is the caller's own on the decision-path view; otherwise it gets the prefix."""
    if filename is None:
        return "tree_plot_" + (today or datetime.date.today()).isoformat()
    return str(filename) if indiv else "tree_plot_" + str(filename)


def with_resolution(png, dpi):
    """The PNG with its resolution recorded (a pHYs chunk after the header).

    Graphviz's cairo renderer draws at the requested dpi but records none, so
    viewers and printers would take the picture for 72 dpi and show it huge.
    """
    if "pHYs" in _chunk_types(png):
        return png
    per_metre = round(dpi / 0.0254)
    body = b"pHYs" + struct.pack(">IIB", per_metre, per_metre, 1)
    chunk = struct.pack(">I", 9) + body + struct.pack(">I", zlib.crc32(body))
    header_end = 8 + 8 + 13 + 4  # signature, IHDR length and type, IHDR data, CRC
    return png[:header_end] + chunk + png[header_end:]


def _chunk_types(png):
    types, i = [], 8
    while i + 8 <= len(png):
        length = struct.unpack(">I", png[i:i + 4])[0]
        types.append(png[i + 4:i + 8].decode("latin-1"))
        i += 12 + length
    return types


def screen_image(path, longest=SHOWN_PIXELS):
    """The written picture as 8-bit pixels, shrunk by a whole factor to at most ``longest`` pixels a side.

    A depth-4 tree at 500 dpi is some 25,000 pixels wide: read back whole as
    floats it would take over a gigabyte and most of a minute to draw, for a
    window that shows a few thousand pixels.
    """
    limit = Image.MAX_IMAGE_PIXELS
    # The file is our own render: a deep tree may pass Pillow's guard against decompression bombs.
    Image.MAX_IMAGE_PIXELS = None
    try:
        with Image.open(path) as im:
            factor = math.ceil(max(im.size) / longest)
            return mpimg.pil_to_array(im.reduce(factor) if factor > 1 else im)
    finally:
        Image.MAX_IMAGE_PIXELS = limit


def show_png(path):
    img = screen_image(path)
    height, width = img.shape[:2]
    # The figure takes the picture's shape, so a wide tree is not a thin strip in a square window.
    fig_width = 16.0 if width >= height else max(4.0, 12.0 * width / height)
    fig_height = max(2.0, min(12.0, fig_width * height / width))
    fig, ax = plt.subplots(figsize=(fig_width, fig_height))
    try:
        ax.imshow(img)
        ax.axis("off")
        fig.tight_layout(pad=0)
        plt.show()
    finally:
        plt.close(fig)


def plot_tree(est, filename=None, indiv=False, n_coefs_to_display=2, rnd=1, out=print):
    if est.tree_depth == 0:
        out(DEPTH0_NOTE)
        return None
    build = est._model_to_dot2 if indiv else est._model_to_dot
    graph = build(n_coefs_to_display=n_coefs_to_display, rnd=rnd)
    base = file_base_name(filename, indiv)
    graph.set_dpi(DPI)
    # Rendered once: the file and the notebook picture are the same bytes.
    png = with_resolution(graph.create_png(), DPI)
    with open(base + ".png", "wb") as f:
        f.write(png)
    if filename is None:
        out("No filename provided. Using default file name: " + base)
    if not indiv and in_notebook():
        from IPython.display import Image
        return Image(png)
    # Reading a deep tree's picture back takes seconds; under a backend that
    # only writes files there is no window to show it in.
    if display.shows_windows():
        show_png(base + ".png")
    return None
