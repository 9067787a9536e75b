"""plot_tree: real Graphviz renders, file names, the notebook and matplotlib paths, missing Graphviz."""
import datetime
import os
import shutil

import matplotlib.pyplot as plt
import pytest
from PIL import Image

from qelta_free.model import display
from qelta_free.report.dot import MISSING_DOT
from qelta_free.report.plot import DEPTH0_NOTE, with_resolution

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def shown(monkeypatch):
    """Records the open figures and the image of every show call."""
    calls = []

    def fake_show(*args, **kwargs):
        fig = plt.gcf()
        calls.append((len(plt.get_fignums()), fig.axes[0].images[0].get_array().shape, fig.axes[0].axison))
    monkeypatch.setattr(plt, "show", fake_show)
    monkeypatch.setattr(display, "shows_windows", lambda: True)
    return calls


def check_png(path, min_side=500):
    with open(path, "rb") as f:
        assert f.read(8) == PNG_SIGNATURE
    with Image.open(path) as im:
        im.load()
        assert im.info["dpi"] == pytest.approx((500, 500), abs=0.01)
        assert min(im.size) >= min_side
        return im.size


def test_render_at_500_dpi(fitted, tmp_path, monkeypatch, capsys, shown):
    monkeypatch.chdir(tmp_path)
    assert fitted.plot_tree("abc") is None
    assert os.listdir(tmp_path) == ["tree_plot_abc.png"]
    size = check_png(tmp_path / "tree_plot_abc.png")
    assert capsys.readouterr().out == ""
    # Drawn through matplotlib, axes off, and the figure closed again.
    assert shown == [(1, (size[1], size[0], 3), False)]
    assert plt.get_fignums() == []


def test_resolution_grows_with_dpi(fitted, tmp_path, monkeypatch, shown):
    """500 dpi against the builder's own 200: the picture is 2.5 times as wide."""
    monkeypatch.chdir(tmp_path)
    g = fitted._model_to_dot()
    with open("at200.png", "wb") as f:
        f.write(g.create_png())
    fitted.plot_tree("at500")
    with Image.open("at200.png") as a, Image.open("tree_plot_at500.png") as b:
        assert b.size[0] / a.size[0] == pytest.approx(2.5, rel=0.02)


@pytest.mark.parametrize("filename,indiv,name,note", [
    (None, False, "tree_plot_{today}", True),
    (None, True, "tree_plot_{today}", True),
    ("abc", False, "tree_plot_abc", False),
    ("Root-to-Leaf_path_7", True, "Root-to-Leaf_path_7", False),
])
def test_file_names(fitted, tmp_path, monkeypatch, capsys, shown, filename, indiv, name, note):
    monkeypatch.chdir(tmp_path)
    name = name.format(today=datetime.date.today().isoformat())
    fitted.plot_tree(filename, indiv=indiv)
    assert os.listdir(tmp_path) == [name + ".png"]
    out = capsys.readouterr().out
    assert out == (f"No filename provided. Using default file name: {name}\n" if note else "")


@pytest.mark.parametrize("name", ["module://matplotlib_inline.backend_inline", "IPYKERNEL-whatever", "Inline"])
def test_notebook_returns_an_image(fitted, tmp_path, monkeypatch, backend, shown, name):
    from IPython.display import Image as IPyImage
    monkeypatch.chdir(tmp_path)
    backend(name)
    result = fitted.plot_tree("nb")
    assert isinstance(result, IPyImage)
    assert result.data.startswith(PNG_SIGNATURE)
    assert result.data == (tmp_path / "tree_plot_nb.png").read_bytes()
    assert shown == [] and plt.get_fignums() == []


def test_notebook_path_view_still_draws(fitted, tmp_path, monkeypatch, backend, shown):
    monkeypatch.chdir(tmp_path)
    backend("module://matplotlib_inline.backend_inline")
    assert fitted.plot_tree("path", indiv=True) is None
    check_png(tmp_path / "path.png")
    assert len(shown) == 1


def test_depth0_note(fitted_depth0, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert fitted_depth0.plot_tree() is None
    assert capsys.readouterr().out == DEPTH0_NOTE + "\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("hide", ["which", "path"])
def test_missing_graphviz(fitted, tmp_path, monkeypatch, capsys, hide):
    monkeypatch.chdir(tmp_path)
    if hide == "which":
        monkeypatch.setattr(shutil, "which", lambda name: None)
    else:
        empty = tmp_path / "bin"
        empty.mkdir()
        monkeypatch.setenv("PATH", str(empty))
    summary = {k: dict(v) for k, v in fitted.summary.items()}
    with pytest.raises(RuntimeError) as info:
        fitted.plot_tree("abc")
    assert str(info.value) == MISSING_DOT
    assert os.listdir(tmp_path) == ([] if hide == "which" else ["bin"])
    assert capsys.readouterr().out == ""
    assert fitted.summary.keys() == summary.keys()


def test_with_resolution_is_idempotent(fitted):
    png = with_resolution(fitted._model_to_dot().create_png(), 500)
    assert with_resolution(png, 300) == png


def test_screen_image_is_shrunk_by_a_whole_factor(fitted, tmp_path, monkeypatch, shown):
    import numpy as np
    from qelta_free.report.plot import screen_image
    monkeypatch.chdir(tmp_path)
    fitted.plot_tree("big")
    with Image.open("tree_plot_big.png") as im:
        width, height = im.size
    small = screen_image("tree_plot_big.png", longest=1000)
    factor = -(-max(width, height) // 1000)
    assert small.dtype == np.uint8
    assert small.shape[:2] == (-(-height // factor), -(-width // factor))
    assert max(small.shape[:2]) <= 1000


def test_screen_image_reads_renders_beyond_the_decompression_guard(fitted, tmp_path, monkeypatch, shown):
    from qelta_free.report.plot import screen_image
    monkeypatch.chdir(tmp_path)
    fitted.plot_tree("guard")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 1000)
    assert screen_image("tree_plot_guard.png").ndim == 3
    assert Image.MAX_IMAGE_PIXELS == 1000


def test_file_only_backend_writes_the_file_and_reads_nothing_back(fitted, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(plt, "show", lambda *a, **k: pytest.fail("shown under a file-only backend"))
    assert display.shows_windows() is False  # the suite runs under Agg
    assert fitted.plot_tree("quiet") is None
    check_png("tree_plot_quiet.png")
    assert plt.get_fignums() == []


@pytest.mark.parametrize("backend, windows", [("agg", False), ("pdf", False), ("tkagg", True), ("qtagg", True)])
def test_shows_windows_by_backend(monkeypatch, backend, windows):
    import matplotlib
    monkeypatch.setattr(matplotlib, "get_backend", lambda: backend)
    assert display.shows_windows() is windows
