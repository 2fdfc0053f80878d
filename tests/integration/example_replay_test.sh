#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's example record: examples/command_card.py recorded against its
# card model, replayed to the unchanged client with no model answering (no
# departure), to a client that sends one command differently (the replay
# fails and names the record's line), and drawn as a page that headless
# Chromium renders with its timeline and histograms (skipped without
# Chromium).
# Usage: example_replay_test.sh KAVRIMOD_SIM PYTHON EXAMPLES_DIR
set -euo pipefail
sim=$1 python=$2 examples=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

"$sim" run --record run.jsonl -- "$python" "$examples/command_card.py" > recorded.out
grep -q '"kind":"card_write"' run.jsonl || { echo "the record holds no card write"; exit 1; }

"$sim" run --replay run.jsonl -- "$python" "$examples/command_card.py" > replayed.out 2> replayed.err ||
  { echo "the replay failed:"; cat replayed.err; exit 1; }
cmp recorded.out replayed.out || { echo "the replayed client printed otherwise"; exit 1; }
grep -q 'answered alike, no departure' replayed.err || { cat replayed.err; exit 1; }

# The second command sent as 1 (double) where the record has 2 (add one).
sed 's/run_command(dev, 2, 41)/run_command(dev, 1, 41)/' "$examples/command_card.py" > changed.py
if "$sim" run --replay run.jsonl -- "$python" changed.py > changed.out 2> changed.err; then
  echo "a changed client replayed without failing"; exit 1
fi
line=$(grep -n '"request":"write_port".*"in":"[0-9a-f]\{20\}02000000"' run.jsonl | head -1 | cut -d: -f1)
grep -q "run.jsonl line $line: pid [0-9]* sent write_port in [0-9a-f]*01000000, the record has write_port in [0-9a-f]*02000000" \
  changed.err || { echo "no departure named line $line:"; cat changed.err; exit 1; }

"$sim" report run.jsonl -o run.html
chromium=/usr/bin/chromium
if [ ! -x "$chromium" ]; then
  echo "chromium is not installed (scripts/install-deps.sh --tests): the page is not rendered"
  exit 0
fi
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
"$chromium" --headless "${sandbox[@]}" --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$scratch/chromium" --dump-dom "file://$scratch/run.html" \
  > dom.html 2> chromium.err || { cat chromium.err; exit 1; }
requests=$(grep -o '<rect [^>]*class="request ok"' dom.html | wc -l)
writes=$(grep -o '<rect [^>]*class="request card"' dom.html | wc -l)
histograms=$(grep -o '<svg [^>]*class="histogram"' dom.html | wc -l)
[ "$requests" -ge 10 ] && [ "$writes" -ge 2 ] && [ "$histograms" -ge 5 ] ||
  { echo "drawn: $requests requests, $writes card writes, $histograms histograms"; exit 1; }
echo "the example record replays, a changed client fails at line $line, and its page renders"
