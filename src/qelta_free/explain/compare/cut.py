"""The explained-share cut: keep the largest values until they cover a share of the total."""
import math
from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Cut:
    ix: np.ndarray        # kept positions, largest value first
    k: int                # how many are kept
    cumsum: float         # their sum
    total: float          # the sum of all values
    threshold: float      # share x total

    @property
    def explained_perc(self):
        """Whole percentage of the total that the kept values carry, rounded down; NaN for a zero total."""
        if not self.total > 0:
            return float("nan")
        return float(math.floor(self.cumsum / self.total * 100))


def explained_share_cut(values, share, cap):
    """Walk the values from the largest, stopping at ``cap`` values or once their
    sum reaches ``share`` of the total; a single value left over is kept too."""
    values = np.asarray(values, dtype=np.float64)
    p = len(values)
    # numpy's default sort, reversed: ties fall as its index sort leaves them.
    order = np.argsort(values)[::-1]
    sorted_values = np.sort(values)[::-1]
    total = float(np.sum(sorted_values))
    threshold = share * total
    cumsum, k = 0.0, 0
    stopped = False
    for val in sorted_values:
        cumsum += val
        k += 1
        if k == cap or cumsum >= threshold:
            stopped = True
            break
    if stopped and p - k == 1:
        cumsum += sorted_values[k]
        k = p
    if k < p and not sorted_values[k:].any():
        # Nothing is left out but zeros: the kept values carry the whole total,
        # whatever order the two sums happened to add in.
        cumsum = total
    return Cut(ix=order[:k], k=k, cumsum=float(cumsum), total=total, threshold=threshold)
