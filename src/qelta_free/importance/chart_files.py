"""File names, saving and showing of the importance charts."""
import datetime
import warnings

from qelta_free.model import lazy

plt = lazy.module("matplotlib.pyplot")


def chart_stem(filename):
    """The caller's name part, or today's local date as YYYY-MM-DD."""
    return filename if filename is not None else datetime.date.today().strftime("%Y-%m-%d")


def save_and_show(fig, prefix, filename, dpi):
    """Writes fig as prefix + stem + '.png' (tight box), then shows it."""
    fig.savefig(prefix + chart_stem(filename) + ".png", bbox_inches="tight", dpi=dpi)
    show()


def show():
    # A headless backend cannot show; saying so on every chart is noise.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*non-interactive.*", category=UserWarning)
        plt.show()
