"""Pure-Python versions of the engine's three text transforms.

They follow the same algorithms as the engine (one forward pass, markers found
by forward search, nothing escaped but the quotes of a link's href), written the
way fast Python is written: ``str.find``, precompiled regular expressions and one
``str.join`` at the end. The engine works on UTF-8 bytes and these work on str;
the results agree because every byte the algorithms look at is ASCII, and the
bytes of a multi-byte character are never mistaken for one.
"""

from __future__ import annotations

import codecs
import re
from functools import lru_cache
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
# The table's source of truth is the TSV file; the generated C table is the
# fallback when it is missing.
EMOJI_TSV = REPO_ROOT / "data" / "emoji-shortcodes.tsv"
EMOJI_INC = REPO_ROOT / "src" / "text" / "emoji_table.inc"
EMOJI_ROWS = 877

# ---------------------------------------------------------------------------
# markdown

# A fence or a heading marker; it opens a block only at the start of a line.
_MD_BLOCK = re.compile(r"```|#{1,6} ")
# The next line that opens a block, found by its line feed (a fast literal scan).
_MD_NEXT_BLOCK = re.compile(r"\n(?:```|#{1,6} )")


def markdown(text: str) -> str:
    """Fenced code blocks, headings 1 to 6, bold and italic spans; the rest verbatim.

    Between the places where something can happen, an asterisk anywhere and a
    block marker at a line start, text is copied in one slice.
    """
    out: list[str] = []
    append = out.append
    find = text.find
    n = len(text)
    pos = 0
    line_start = True
    # The next asterisk and the next block line at or after `pos`: -1 when there
    # is none left, stale (below `pos`) once the scan has passed them.
    star = block = -2
    while pos < n:
        if line_start:
            line_start = False
            m = _MD_BLOCK.match(text, pos)
            if m is not None:
                marker = m.group()
                if marker == "```":
                    append("<pre><code>")
                    # The opening line (a language name, say) is dropped with its line feed.
                    nl = find("\n", pos + 3)
                    body = n if nl < 0 else nl + 1
                    close = find("```", body)
                    if close < 0:
                        append(text[body:])  # unclosed: the rest is code, and the scan ends
                        break
                    append(text[body:close])
                    append("</code></pre>")
                    pos = close + 3
                    if text.startswith("\n", pos):
                        pos += 1
                else:
                    level = len(marker) - 1
                    start = pos + level + 1
                    nl = find("\n", start)
                    end = n if nl < 0 else nl
                    append(f"<h{level}>{text[start:end]}</h{level}>")
                    pos = end + 1  # the line feed is consumed
                # A closed fence and a heading both leave the scan at a line start.
                line_start = True
                continue
        if -1 != star < pos:
            star = find("*", pos)
        if -1 != block < pos:
            m = _MD_NEXT_BLOCK.search(text, pos)
            block = -1 if m is None else m.start() + 1
        if star < 0 and block < 0:
            append(text[pos:])
            break
        if block < 0 or 0 <= star < block:
            append(text[pos:star])
            if text.startswith("*", star + 1):
                close = find("**", star + 2)
                if close < 0:
                    append("**")
                    pos = star + 2
                else:
                    append(f"<strong>{text[star + 2:close]}</strong>")
                    pos = close + 2
            else:
                close = find("*", star + 1)
                if close < 0:
                    append("*")
                    pos = star + 1
                else:
                    append(f"<em>{text[star + 1:close]}</em>")
                    pos = close + 1
        else:
            append(text[pos:block])
            pos = block
            line_start = True
    return "".join(out)


# ---------------------------------------------------------------------------
# linkify

# An address runs to ASCII white space, ")", "<" or "]"; anything else belongs to
# it, non-ASCII text included (so Unicode white space does not end it). Split on
# it, the text alternates: plain text, address, plain text, ...
_LINK = re.compile(r"(https?://[^ \t\n\x0b\x0c\r)<\]]*)")


def linkify(text: str) -> str:
    """Wrap every http:// and https:// address in an anchor."""
    parts = _LINK.split(text)
    # Inside the double-quoted href a quote would end the attribute.
    parts[1::2] = [f'<a href="{url.replace(chr(34), "&quot;")}">{url}</a>' for url in parts[1::2]]
    return "".join(parts)


# ---------------------------------------------------------------------------
# emoji


def _table_from_tsv(path: Path) -> dict[str, str]:
    table: dict[str, str] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        name, _codepoints, value = line.split("\t")
        table[name] = value
    return table


_INC_ROW = re.compile(r'^EMOJI_ROW\("([^"\\]*)", "((?:[^"\\]|\\.)*)"\)', re.M)


def _table_from_inc(path: Path) -> dict[str, str]:
    table: dict[str, str] = {}
    for name, literal in _INC_ROW.findall(path.read_text(encoding="ascii")):
        raw, _ = codecs.escape_decode(literal.encode("ascii"))
        table[name] = raw.decode("utf-8")
    return table


@lru_cache(maxsize=1)
def emoji_table() -> dict[str, str]:
    """The shortcode table, ":name:" to its text."""
    if EMOJI_TSV.is_file():
        table, source = _table_from_tsv(EMOJI_TSV), EMOJI_TSV
    elif EMOJI_INC.is_file():
        table, source = _table_from_inc(EMOJI_INC), EMOJI_INC
    else:
        raise FileNotFoundError(f"no emoji table: neither {EMOJI_TSV} nor {EMOJI_INC} exists")
    if len(table) != EMOJI_ROWS:
        raise ValueError(f"{source}: expected {EMOJI_ROWS} shortcodes, found {len(table)}")
    return table


@lru_cache(maxsize=1)
def _names() -> dict[str, str]:
    return {name[1:-1]: value for name, value in emoji_table().items()}


def emoji(text: str) -> str:
    """Replace every known ":shortcode:" by its emoji."""
    # No name holds a colon, so the only shortcode that can start at a colon is
    # the text up to the next one: split on colons, parts[i] follows colon i.
    parts = text.split(":")
    last = len(parts) - 1
    if last < 2:
        return text
    get = _names().get
    out = [parts[0]]
    append = out.append
    i = 1
    while i < last:
        value = get(parts[i])
        if value is None:
            # Not a shortcode; its closing colon may open the next one.
            append(":")
            append(parts[i])
            i += 1
        else:
            # The closing colon is used up: the text after it is plain.
            append(value)
            append(parts[i + 1])
            i += 2
    if i == last:
        append(":")
        append(parts[last])
    return "".join(out)
