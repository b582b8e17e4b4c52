#!/usr/bin/env python3
"""Prints one code block of a Markdown document: the fenced block right after
the line `<!-- test file: NAME -->` or `<!-- test run: NAME -->`.

  guide_blocks.py DOC file NAME   the block's text, as it stands
  guide_blocks.py DOC run NAME    the block's lines, for a shell to run one
                                  by one (`set -ex` first: each line is shown
                                  and the first that fails ends the run)
Exits 1 when the document has no such block, or has it twice."""
import re
import sys

doc, kind, name = sys.argv[1:4]
text = open(doc, encoding="utf-8").read()
blocks = re.findall(r"^<!-- test %s: %s -->\n```[a-z]*\n(.*?)^```$" % (re.escape(kind), re.escape(name)),
                    text, re.M | re.S)
if len(blocks) != 1:
    sys.exit("%s: %d blocks marked 'test %s: %s'" % (doc, len(blocks), kind, name))
if kind == "run":
    sys.stdout.write("set -ex\n")
sys.stdout.write(blocks[0])
