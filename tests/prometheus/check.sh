#!/usr/bin/env bash
# The example alert rules of docs/ checked and run against made-up series by promtool, Debian's
# prometheus package (scripts/deps --test installs it); skipped (77) without it.
set -euo pipefail
cd "$(dirname "$0")"
command -v promtool >/dev/null || { echo "promtool is not installed"; exit 77; }
promtool check rules ../../docs/zorvan-alerts.yml
promtool test rules alerts_test.yml
