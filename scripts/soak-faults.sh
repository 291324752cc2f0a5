#!/usr/bin/env bash
# The fault soak: flash_reliability_test's fault case with many runs. Brennix.exe runs unattended
# in continuous mode (-u -r400 -o50, the protocol's waits shortened 50-fold) against the virtual
# target, which picks one fault per run from a seeded plan: none, NAK bursts, a block refused for
# ever, a cancel with a text, silence at the handshake, silence mid-image, a hang-up (the far end
# closes and comes back). Every run must end within its bound with its exit code and log lines,
# every image that succeeded must be exact, and handles and threads must not grow.
#
#   scripts/soak-faults.sh [runs]      runs: default 300, at least 10
#   BRX_SOAK_SEED=<n>                  the plan's seed (default 3)
#
# Build first as for scripts/soak-continuous.sh, which this runs; it prints the tally of faults,
# the handle and thread ranges and the time taken.
set -euo pipefail
BRX_SOAK_NAME=soak-faults BRX_SOAK_TEST=FlashReliability.FaultSoakEveryRunEndsWithinItsBound \
  BRX_SOAK_DEFAULT_RUNS=300 exec "$(dirname "$0")/soak-continuous.sh" "$@"
