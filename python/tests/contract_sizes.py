"""The contract's sizes and places, read from include/deskring/contract.h,
the one definition of the layout: a region the tests build is the size the
library checks for, whatever that header says."""
import re
from pathlib import Path

CONTRACT = Path(__file__).resolve().parents[2] / "include" / "deskring" / "contract.h"
_TEXT = CONTRACT.read_text(encoding="utf-8")


def _constant(name):
    m = re.search(r"#define DESKRING_CONTRACT_%s \(\(uint(?:32|64)_t\)(0x[0-9A-Fa-f]+|\d+)u\)" % name, _TEXT)
    assert m, "DESKRING_CONTRACT_%s not found in %s" % (name, CONTRACT)
    return int(m.group(1), 0)


REGION_BYTES = _constant("REGION_BYTES")
CONTROL_OFFSET = _constant("CONTROL_OFFSET")
RING_OFFSET = _constant("RING_OFFSET")
SLOT_BYTES = _constant("SLOT_BYTES")
SLOT_COUNT = _constant("SLOT_COUNT")
ALIGN = _constant("ALIGN")
DAMAGE_OFFSET = _constant("DAMAGE_OFFSET")
