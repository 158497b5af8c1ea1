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
# The table's source of truth lives in the shared folder beside the repository;
# the generated C table is the fallback for a checkout without it.
EMOJI_TSV = REPO_ROOT.parent / "shared" / "emoji-shortcodes.tsv"
EMOJI_INC = REPO_ROOT / "src" / "emoji_table.inc"
EMOJI_ROWS = 877

# ---------------------------------------------------------------------------
# markdown

# An ordinary run of text ends at the next byte that can start a span or a line.
_MD_SPECIAL = re.compile(r"[*\n]")


def markdown(text: str) -> str:
    """Fenced code blocks, headings 1 to 6, bold and italic spans; the rest verbatim."""
    out: list[str] = []
    append = out.append
    find = text.find
    n = len(text)
    i = 0
    line_start = True
    while i < n:
        c = text[i]
        if line_start:
            if c == "`" and text.startswith("```", i):
                append("<pre><code>")
                # The opening line (a language name, say) is dropped with its line feed.
                nl = find("\n", i + 3)
                body = n if nl < 0 else nl + 1
                close = find("```", body)
                if close < 0:
                    append(text[body:])  # unclosed: the rest is code, and the scan ends
                    break
                append(text[body:close])
                append("</code></pre>")
                i = close + 3
                if i < n and text[i] == "\n":
                    i += 1
                continue  # still at a line start
            if c == "#":
                run = 1
                while run < 7 and i + run < n and text[i + run] == "#":
                    run += 1
                if run <= 6 and i + run < n and text[i + run] == " ":
                    start = i + run + 1
                    nl = find("\n", start)
                    end = n if nl < 0 else nl
                    append(f"<h{run}>{text[start:end]}</h{run}>")
                    i = end + 1  # the line feed is consumed
                    continue  # still at a line start
                # Not a heading: the '#' is copied below as an ordinary byte.
        if c == "*":
            if i + 1 < n and text[i + 1] == "*":
                close = find("**", i + 2)
                if close < 0:
                    append("**")
                    i += 2
                else:
                    append(f"<strong>{text[i + 2:close]}</strong>")
                    i = close + 2
            else:
                close = find("*", i + 1)
                if close < 0:
                    append("*")
                    i += 1
                else:
                    append(f"<em>{text[i + 1:close]}</em>")
                    i = close + 1
            line_start = False
        elif c == "\n":
            append("\n")
            i += 1
            line_start = True
        else:
            m = _MD_SPECIAL.search(text, i + 1)
            j = n if m is None else m.start()
            append(text[i:j])
            i = j
            line_start = False
    return "".join(out)


# ---------------------------------------------------------------------------
# linkify

# An address runs to ASCII white space, ")", "<" or "]"; anything else belongs to
# it, non-ASCII text included (so Unicode white space does not end it).
_LINK = re.compile(r"https?://[^ \t\n\x0b\x0c\r)<\]]*")


def _anchor(m: re.Match[str]) -> str:
    url = m.group()
    # Inside the double-quoted href a quote would end the attribute.
    return f'<a href="{url.replace(chr(34), "&quot;")}">{url}</a>'


def linkify(text: str) -> str:
    """Wrap every http:// and https:// address in an anchor."""
    return _LINK.sub(_anchor, text)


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


def emoji(text: str) -> str:
    """Replace every known ":shortcode:" by its emoji."""
    table = emoji_table()
    out: list[str] = []
    find = text.find
    done = 0  # text before this index is already in `out`
    i = find(":")
    while i >= 0:
        # No name holds a colon, so the only name that can start here is the
        # one that ends at the next colon.
        j = find(":", i + 1)
        if j < 0:
            break
        value = table.get(text[i : j + 1])
        if value is None:
            i = j  # the closing colon may open the next shortcode
        else:
            out.append(text[done:i])
            out.append(value)
            done = j + 1
            i = find(":", done)
    out.append(text[done:])
    return "".join(out)
