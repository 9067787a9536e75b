#!/usr/bin/env bash
# The first thing to run: set up (quick when already done), then fit model
# trees on the Palmer penguins and on Texas house prices and show what they
# learned. The Texas tree's diagram is written to tree_plot_texas_housing.png
# in the project root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The diagram goes to a file; no plot window to close before the script ends.
export MPLBACKEND="${MPLBACKEND:-Agg}"
.venv/bin/python examples/penguins.py
echo
.venv/bin/python examples/texas_housing.py
