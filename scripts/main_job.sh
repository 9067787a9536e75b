#!/usr/bin/env bash
# The first thing to run: set up (quick when already done), then fit a model
# tree on the Palmer penguins and show what it learned.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
.venv/bin/python examples/penguins.py
