"""Radar axis order written directly in numpy, one ordering at a time: the
oracle (and the bench baseline) for the core's search.

Every candidate ordering is scored with np.mean / np.max over its circular
jumps and compared as a Python tuple, so ties between orders resolve exactly
as in the library's definition. NaN jumps in the greedy walk count as +inf,
and a step without a finite candidate takes the first remaining position.
"""
import itertools

import numpy as np


def calculate_score(v1_array, v2_array):
    diffs1 = np.abs(np.diff(np.append(v1_array, v1_array[0])))
    diffs2 = np.abs(np.diff(np.append(v2_array, v2_array[0])))
    score1 = max(np.mean(diffs1), np.mean(diffs2))
    score2 = max(np.max(diffs1), np.max(diffs2))
    return score1, score2


def exhaustive_order(values1_scaled, values2_scaled):
    n = len(values1_scaled)
    best_perm, best_score = None, None
    for perm in itertools.permutations(range(n)):
        idx = list(perm)
        score = calculate_score(values1_scaled[idx], values2_scaled[idx])
        if best_score is None or score < best_score:
            best_perm, best_score = idx, score
    return best_perm


def greedy_order(values1_scaled, values2_scaled):
    n = len(values1_scaled)
    avg_values = (values1_scaled + values2_scaled) / 2
    current_idx = int(np.argmax(avg_values))
    best_order = [current_idx]
    remaining_indices = [i for i in range(n) if i != current_idx]
    while remaining_indices:
        last_idx = best_order[-1]
        best_next_idx, min_jump = remaining_indices[0], np.inf
        for next_idx in remaining_indices:
            jump1 = abs(values1_scaled[last_idx] - values1_scaled[next_idx])
            jump2 = abs(values2_scaled[last_idx] - values2_scaled[next_idx])
            current_jump = np.inf if np.isnan(jump1) or np.isnan(jump2) else max(jump1, jump2)
            if current_jump < min_jump:
                min_jump, best_next_idx = current_jump, next_idx
        best_order.append(best_next_idx)
        remaining_indices.remove(best_next_idx)
    return best_order


def axis_order(values1_scaled, values2_scaled):
    if len(values1_scaled) < 10:
        return exhaustive_order(values1_scaled, values2_scaled)
    return greedy_order(values1_scaled, values2_scaled)
