"""The workloads: a template, the data it renders, and its hand-written twin.

Every builder takes a scale (1 is the standard size) and returns a `Case`. Data
is generated from a fixed seed, so every run renders the same text.
"""

from __future__ import annotations

import random
from collections.abc import Callable
from dataclasses import dataclass

from . import references, transforms


@dataclass(frozen=True)
class Case:
    """One workload at one size, ready to render."""

    source: str
    context: dict
    reference: Callable[[dict], str]


@dataclass(frozen=True)
class Workload:
    name: str
    summary: str
    autoescape: bool
    oneshot: bool  # parsed from source on every call rather than compiled once
    target: float  # the velmo/reference ratio aimed for
    build: Callable[[int], Case]
    floor_target: float | None = None  # the velmo/floor ratio aimed for, where there is one


_WORDS = (
    "alpha beta gamma delta render template engine fast python native buffer output value "
    "filter loop index table row cell page section header footer quick brown fox jumps over "
    "lazy dog lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor"
).split()


def _sentence(rng: random.Random, words: int) -> str:
    return " ".join(rng.choice(_WORDS) for _ in range(words))


# ---------------------------------------------------------------------------
# users: a loop with attribute access, a filter, loop fields and conditions

USERS_TEMPLATE = (
    '<ul class="users">\n'
    "{% for u in users %}"
    '<li class="{% if loop.first %}first{% elif loop.last %}last{% else %}middle{% endif %}"'
    ' id="u{{ loop.index }}">{{ u.name|title }} &lt;{{ u.email }}&gt; {{ u.age }}'
    "{% if u.active %} <b>active</b>{% endif %}</li>\n"
    "{% endfor %}"
    "</ul>\n"
)

_FIRST = "ada alan grace linus guido barbara ken dennis margaret edsger donald john".split()
_LAST = "lovelace turing hopper torvalds rossum liskov thompson ritchie hamilton knuth".split()


def build_users(scale: int) -> Case:
    rng = random.Random(1)
    users = []
    for i in range(1000 * scale):
        first, last = rng.choice(_FIRST), rng.choice(_LAST)
        users.append(
            {
                "name": f"{first} {last}",
                "email": f"{first}.{last}{i}@example.org",
                "age": rng.randint(18, 90),
                "active": rng.random() < 0.6,
            }
        )
    return Case(USERS_TEMPLATE, {"users": users}, references.users)


# ---------------------------------------------------------------------------
# escape: values full of markup characters and non-ASCII text, autoescaped

ESCAPE_TEMPLATE = "{% for v in values %}<p>{{ v }}</p>\n{% endfor %}"

_ESCAPE_PIECES = (
    "Tom & Jerry",
    "<script>alert(1)</script>",
    'say "hello"',
    "it's",
    "a < b > c",
    "café crème",
    "naïve façade",
    "日本語のテキスト",
    "Ελληνικά",
    "emoji 🙂 and ✓",
    "AT&T",
    "x&amp;y",
    "plain words",
)


def _escape_case(seed: int, pieces: tuple[str, ...], per_value: int, scale: int) -> Case:
    """2000 values per scale, each `per_value` of the pieces."""
    rng = random.Random(seed)
    values = [" ".join(rng.sample(pieces, per_value)) for _ in range(2000 * scale)]
    return Case(ESCAPE_TEMPLATE, {"values": values}, references.escape_values)


def build_escape(scale: int) -> Case:
    return _escape_case(2, _ESCAPE_PIECES, 4, scale)


# ---------------------------------------------------------------------------
# table: nested loops over integers

TABLE_TEMPLATE = (
    "<table>\n"
    "{% for row in rows %}"
    '<tr class="{% if loop.index % 2 == 0 %}even{% else %}odd{% endif %}">'
    "{% for cell in row %}<td>{{ cell }}</td>{% endfor %}</tr>\n"
    "{% endfor %}"
    "</table>\n"
)


def build_table(scale: int) -> Case:
    rng = random.Random(3)
    rows = [[rng.randint(-10**6, 10**9) for _ in range(10)] for _ in range(200 * scale)]
    return Case(TABLE_TEMPLATE, {"rows": rows}, references.table)


# ---------------------------------------------------------------------------
# page: about 50 KB of literal HTML around a few dozen tags

_PAGE_HEAD = (
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>",
    "</title>\n<style>\n"
    + "".join(
        f".c{i} {{ margin: {i}px; padding: {i % 7}px; color: #{i * 40503 % 0xFFFFFF:06x}; }}\n"
        for i in range(24)
    )
    + "</style>\n</head>\n<body>\n<header>\n<h1>",
    '</h1>\n<p class="site">',
    "</p>\n<nav>"
    + "".join(f'<a href="/section/{i}">Section {i}</a> ' for i in range(12))
    + "</nav>\n",
    "\n</header>\n<main>\n",
)
_PAGE_FOOT = ("</main>\n<footer>&copy; ", " ", "</footer>\n</body>\n</html>\n")
_PAGE_SECTIONS = 30


def _page_section(rng: random.Random, key: str) -> tuple[str, str, str]:
    """One section: the literal text before its heading's tag, its key, the text after."""
    paragraphs = "".join(
        f'<p class="c{rng.randrange(24)}">{_sentence(rng, 44)}.</p>\n' for _ in range(5)
    )
    after = f'</h2>\n{paragraphs}<p><a href="#top">Back to top</a> | <a href="/{key}">More</a></p>\n</section>\n'
    return f'<section id="{key}">\n<h2>', key, after


def build_page(scale: int) -> Case:
    rng = random.Random(4)
    sections = []
    titles = {}
    for i in range(_PAGE_SECTIONS * scale):
        key = f"s{i}"
        sections.append(_page_section(rng, key))
        titles[key] = f"Part {i}: {_sentence(rng, 3)} & more"
    h0, h1, h2, h3, h4 = _PAGE_HEAD
    f0, f1, f2 = _PAGE_FOOT
    source = "".join(
        [
            h0, "{{ page.title }}", h1, "{{ page.title }}", h2, "{{ site.name }}", h3,
            "{% if user %}<p>Signed in as {{ user.name }}</p>{% else %}"
            '<a href="/login">Sign in</a>{% endif %}',
            h4,
            *(f"{before}{{{{ sections.{key} }}}}{after}" for before, key, after in sections),
            f0, "{{ site.year }}", f1, "{{ site.name }}", f2,
        ]
    )
    context = {
        "page": {"title": "Benchmarks <& notes>"},
        "site": {"name": "Velmo's site", "year": 2025},
        "user": {"name": 'Ada "the first" Lovelace'},
        "sections": titles,
    }
    return Case(source, context, references.make_page(_PAGE_HEAD, sections, _PAGE_FOOT))


# ---------------------------------------------------------------------------
# text: about 47 KB of literal prose around 31 tags, unescaped, in two
# versions: with a few em dashes and "café" (a str of two bytes per
# character), and the same text in pure ASCII

_TEXT_SECTIONS = 30
_TEXT_PARAGRAPHS = 6


def _prose(rng: random.Random, sections: int) -> list[str]:
    """The paragraphs of every section as HTML; a few hold an em dash or "café"."""
    body = []
    for s in range(sections):
        paragraphs = []
        for p in range(_TEXT_PARAGRAPHS):
            i = s * _TEXT_PARAGRAPHS + p
            text = ". ".join(_sentence(rng, rng.randint(9, 16)).capitalize() for _ in range(3)) + "."
            if i % 37 == 29:
                text = text.replace(" ", " \u2014 ", 1)
            if i % 41 == 7:
                text += " Then coffee at the caf\u00e9."
            paragraphs.append(f"<p>{text}</p>\n")
        body.append("".join(paragraphs))
    return body


_ASCII_TWIN = str.maketrans({"\u2014": "-", "\u00e9": "e"})


def _text_case(scale: int, ascii_only: bool) -> Case:
    rng = random.Random(8)
    sections = _prose(rng, _TEXT_SECTIONS * scale)
    keys = [f"s{s}" for s in range(len(sections))]
    heads = {k: f"Chapter {k[1:]}: {_sentence(rng, 3)} & more" for k in keys}
    # The literal text around the tags: the title's, then one tag per section heading.
    texts = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
             "<title>Notes</title>\n</head>\n<body>\n<article>\n<h1>"]
    for s, key in enumerate(keys):
        before = "</h1>\n" if s == 0 else f"</h2>\n{sections[s - 1]}</section>\n"
        texts.append(f'{before}<section id="{key}">\n<h2>')
    texts.append(f"</h2>\n{sections[-1]}</section>\n</article>\n</body>\n</html>\n")
    title = "Caf\u00e9 notes: a long read"
    if ascii_only:
        texts = [t.translate(_ASCII_TWIN) for t in texts]
        title = title.translate(_ASCII_TWIN)
    tags = ["{{ doc.title }}"] + [f"{{{{ heads.{k} }}}}" for k in keys]
    source = "".join(t + tag for t, tag in zip(texts, tags)) + texts[-1]
    context = {"doc": {"title": title}, "heads": heads}
    return Case(source, context, references.make_text_page(texts, keys))


def build_text(scale: int) -> Case:
    return _text_case(scale, ascii_only=False)


def build_text_ascii(scale: int) -> Case:
    return _text_case(scale, ascii_only=True)


# ---------------------------------------------------------------------------
# escape_emoji: values holding emoji and markup characters, autoescaped (a str
# of four bytes per character)

_EMOJI_PIECES = (
    "\U0001F389 party & cake \U0001F370",
    "<b>\U0001F525 hot</b>",
    'rated "\u2b50\u2b50\u2b50"',
    "it's \U0001F600",
    "1 < 2 \U0001F44D",
    "caf\u00e9 \u2615 & cr\u00e8me",
    "\U0001F680 launch > orbit",
    "plain words",
    "\U0001F1EB\U0001F1F7 & \U0001F1EF\U0001F1F5",
    "x&amp;y \U0001F914",
)


def build_escape_emoji(scale: int) -> Case:
    return _escape_case(9, _EMOJI_PIECES, 3, scale)


# ---------------------------------------------------------------------------
# compile: about 200 tags, parsed and rendered from source on every call

_ITEM_TEMPLATE = (
    '<div class="item" id="item{i}">\n'
    "  <h3>{{{{ p{i}.name }}}}</h3>\n"
    '  {{% if p{i}.price > 100 %}}<span class="premium">{{{{ p{i}.price }}}}</span>'
    "{{% else %}}<span>{{{{ p{i}.price }}}}</span>{{% endif %}}\n"
    "  <ul>{{% for t in p{i}.tags %}}<li>{{{{ t }}}}</li>{{% endfor %}}</ul>\n"
    "  {{% if p{i}.stock %}}<p>{{{{ p{i}.stock }}}} in stock</p>{{% endif %}}\n"
    "</div>\n"
)
_ITEMS = 17  # twelve tags each


def build_compile(scale: int) -> Case:
    rng = random.Random(5)
    count = _ITEMS * scale
    source = "".join(_ITEM_TEMPLATE.format(i=i) for i in range(count))
    context = {
        f"p{i}": {
            "name": f"Item {i} {_sentence(rng, 2)}",
            "price": rng.randint(1, 200),
            "tags": [rng.choice(_WORDS) for _ in range(3)],
            "stock": rng.choice((0, 3, 12, 40)),
        }
        for i in range(count)
    }
    return Case(source, context, references.make_catalogue(count))


# ---------------------------------------------------------------------------
# small: five variables and two filters, the cost of one call

SMALL_TEMPLATE = (
    "<p>Hello {{ name|title }}, you have {{ count }} new messages in {{ folder|upper }}."
    " Last login: {{ last_login }} from {{ ip }}.</p>\n"
)


def build_small(scale: int) -> Case:
    if scale != 1:
        raise ValueError("the small workload has one size")
    context = {
        "name": "grace hopper",
        "count": 42,
        "folder": "inbox",
        "last_login": "2025-01-31 08:15",
        "ip": "192.0.2.7",
    }
    return Case(SMALL_TEMPLATE, context, references.small)


# ---------------------------------------------------------------------------
# transforms: markdown, linkify and emoji blocks of about 20 KB each

TRANSFORMS_TEMPLATE = (
    "<article>{% markdown %}{{ doc }}{% endmarkdown %}</article>\n"
    "<aside>{% linkify %}{{ links }}{% endlinkify %}</aside>\n"
    "<footer>{% emoji %}{{ emo }}{% endemoji %}</footer>\n"
)


def _markdown_doc(rng: random.Random, size: int) -> str:
    parts: list[str] = []
    total = 0
    n = 0
    while total < size:
        chunk = (
            f"{'#' * (n % 3 + 1)} Heading {n} {_sentence(rng, 3)}\n"
            f"Some **{_sentence(rng, 2)}** text and *{_sentence(rng, 1)}* words, "
            f"{_sentence(rng, 12)}.\n"
            f"#tag{n} is not a heading, and neither is ####### this one.\n"
            f"{_sentence(rng, 15)}\n\n"
        )
        if n % 4 == 0:
            chunk += f"```python\nx = {n} * 2  # a comment **not bold**\nprint(x)\n```\n"
        parts.append(chunk)
        total += len(chunk)
        n += 1
    return "".join(parts)


def _linkify_text(rng: random.Random, links: int) -> str:
    endings = (" ", ", ", ". ", ")", "<br>", "]", "\n")
    parts = []
    for i in range(links):
        url = f"{'https' if i % 3 else 'http'}://example.org/{rng.choice(_WORDS)}/{i}?q={i}&lang=en"
        if i % 10 == 0:
            url += '"quoted"'  # a quote must not end the href
        opener = "(" if i % 7 == 0 else ""
        parts.append(f"{_sentence(rng, 9)} {opener}{url}{rng.choice(endings)}")
    return "".join(parts)


def _emoji_text(rng: random.Random, shortcodes: int) -> str:
    names = list(transforms.emoji_table())
    strays = ("at 10:30:45", "ratio 3:4", "note: ", ":not_a_code:", "a:b:c", "::", "key: value")
    parts = []
    for _ in range(shortcodes):
        parts.append(f"{_sentence(rng, 3)} {rng.choice(strays)} {rng.choice(names)} ")
    return "".join(parts)


def build_transforms(scale: int) -> Case:
    rng = random.Random(7)
    context = {
        "doc": _markdown_doc(rng, 20_000 * scale),
        "links": _linkify_text(rng, 200 * scale),
        "emo": _emoji_text(rng, 500 * scale),
    }
    return Case(TRANSFORMS_TEMPLATE, context, references.text_transforms)


# ---------------------------------------------------------------------------

WORKLOADS: dict[str, Workload] = {
    w.name: w
    for w in (
        Workload("users", "1000 users: attributes, a filter, loop fields, if/elif/else", False, False, 0.6, build_users),
        Workload("escape", "2000 values with & < > \" ' and non-ASCII, autoescaped", True, False, 0.15, build_escape),
        Workload("table", "200 rows x 10 integer cells, nested loops", False, False, 0.8, build_table),
        Workload("page", "50 KB of literal HTML, a few dozen tags", True, False, 1.0, build_page),
        Workload("compile", "about 200 tags, parsed and rendered per call", False, True, 2.0, build_compile),
        Workload("small", "five variables and two filters", False, False, 1.2, build_small),
        Workload("transforms", "20 KB each of markdown, linkify and emoji", False, False, 0.3, build_transforms),
        Workload("text", "47 KB of prose with a few em dashes, 31 tags", False, False, 1.0, build_text, 2.5),
        Workload("text_ascii", "the same prose in pure ASCII", False, False, 0.8, build_text_ascii, 2.5),
        Workload("escape_emoji", "2000 values with emoji and & < > \" ', autoescaped", True, False, 0.15,
                 build_escape_emoji),
    )
}

GEOMEAN_TARGET = 0.5
