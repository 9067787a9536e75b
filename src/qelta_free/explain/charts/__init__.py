"""Explanation charts: pies, radar, dumbbell, profile comparison and bar charts."""
