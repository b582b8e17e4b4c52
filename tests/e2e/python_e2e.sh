#!/usr/bin/env bash
# Runs python/tests with Debian's Python (numpy, pytest) inside the Wine
# session: the package from the source tree, the consumer library from the
# native build.
set -u
S=${DESKRING_SRC:?}
N=${DESKRING_NATIVE_BUILD:?}
export DESKRING_LIBRARY="$N/libdeskring_consumer.so"
[ -f "$DESKRING_LIBRARY" ] || { echo "FAIL: no $DESKRING_LIBRARY (make build builds it)"; exit 1; }
export PYTHONPATH="$S/python${PYTHONPATH:+:$PYTHONPATH}"
export PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 -m pytest -v -p no:cacheprovider "$S/python/tests" --basetemp "${DESKRING_BUILD:?}/python_tests"
