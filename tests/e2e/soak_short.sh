#!/usr/bin/env bash
# The short soak of the test suite: tools/soak.sh for 30 s of soaking on the
# test's build tree (inside tools/wine-session.sh, DESKRING_BUILD set).
set -u
: "${DESKRING_BUILD:?DESKRING_BUILD not set}" "${DESKRING_SRC:?DESKRING_SRC not set}"
SOAK_SECONDS=${SOAK_SHORT_SECONDS:-30} exec bash "$DESKRING_SRC/tools/soak.sh" "$DESKRING_BUILD"
