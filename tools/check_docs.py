#!/usr/bin/env python3
"""Checks the project's Markdown: every relative link of README.md and
docs/*.md names a file of the repository (and, with #anchor, a heading of a
Markdown file), and README.md stays a newcomer's page, under 15 KB.

Prints one line per fault and ends with status 1 when there is one.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README_LIMIT = 15 * 1024
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def slug(heading):
    """The anchor a Markdown heading gets: lower case, punctuation dropped,
    blanks as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"```.*?```", "", f.read(), flags=re.S)
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, flags=re.M)}


def faults_of(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Code blocks and spans hold no links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    for target in LINK.findall(text):
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):
            continue  # a URL
        file_part, _, anchor = target.partition("#")
        where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
        name = os.path.relpath(path, ROOT)
        if not os.path.exists(where):
            yield f"{name}: link to {target}: no such file"
        elif anchor and where.endswith(".md") and anchor not in anchors(where):
            yield f"{name}: link to {target}: no such heading"


def main():
    docs = os.path.join(ROOT, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md")) if os.path.isdir(docs) else []
    files = [os.path.join(ROOT, "README.md")] + [os.path.join(docs, n) for n in names]
    faults = [fault for path in files for fault in faults_of(path)]
    if not names:
        faults.append("docs/: no reference pages")
    size = os.path.getsize(files[0])
    if size >= README_LIMIT:
        faults.append(f"README.md: {size} bytes, not under {README_LIMIT}")
    for fault in faults:
        print(fault)
    print(f"{len(files)} files checked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
