"""Hand-written Python renderers, one per workload.

Each produces exactly the text that its workload's template renders, the way a
careful Python programmer would write it by hand: f-strings, one ``str.join``,
and ``markupsafe.escape`` wherever the template's output is escaped. They are
the yardstick: the fastest rendering that plain Python code reaches.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

from markupsafe import escape

from . import transforms

Context = dict


def users(ctx: Context) -> str:
    rows = ctx["users"]
    last = len(rows)
    out = ['<ul class="users">\n']
    append = out.append
    for i, u in enumerate(rows, 1):
        place = "first" if i == 1 else "last" if i == last else "middle"
        active = " <b>active</b>" if u["active"] else ""
        append(
            f'<li class="{place}" id="u{i}">{u["name"].title()} '
            f'&lt;{u["email"]}&gt; {u["age"]}{active}</li>\n'
        )
    append("</ul>\n")
    return "".join(out)


def escape_values(ctx: Context) -> str:
    return "".join([f"<p>{escape(v)}</p>\n" for v in ctx["values"]])


def table(ctx: Context) -> str:
    out = ["<table>\n"]
    append = out.append
    for i, row in enumerate(ctx["rows"], 1):
        cells = "</td><td>".join(map(str, row))  # every row has cells
        append(f'<tr class="{"even" if i % 2 == 0 else "odd"}"><td>{cells}</td></tr>\n')
    append("</table>\n")
    return "".join(out)


def make_page(
    head: Sequence[str], sections: Sequence[tuple[str, str, str]], foot: Sequence[str]
) -> Callable[[Context], str]:
    """The page renderer over the page's literal pieces.

    `head` and `foot` are the literal text around the page's fixed tags, and each
    section is the literal text before its heading, its key and the text after;
    a hand-written renderer would hold these as string constants.
    """
    h0, h1, h2, h3, h4 = head
    f0, f1, f2 = foot

    def page(ctx: Context) -> str:
        meta = ctx["page"]
        site = ctx["site"]
        user = ctx["user"]
        titles = ctx["sections"]
        title = escape(meta["title"])
        name = escape(site["name"])
        who = f"<p>Signed in as {escape(user['name'])}</p>" if user else '<a href="/login">Sign in</a>'
        out = [f"{h0}{title}{h1}{title}{h2}{name}{h3}{who}{h4}"]
        append = out.append
        for before, key, after in sections:
            append(f"{before}{escape(titles[key])}{after}")
        append(f"{f0}{escape(site['year'])}{f1}{name}{f2}")
        return "".join(out)

    return page


def make_text_page(texts: Sequence[str], keys: Sequence[str]) -> Callable[[Context], str]:
    """The prose page over its literal pieces: the text before the title, then
    the text after the title and after each section heading."""
    first, rest = texts[0], texts[1:]
    after_title, after_heads = rest[0], list(zip(keys, rest[1:]))

    def text_page(ctx: Context) -> str:
        heads = ctx["heads"]
        out = [f"{first}{ctx['doc']['title']}{after_title}"]
        append = out.append
        for key, after in after_heads:
            append(f"{heads[key]}{after}")
        return "".join(out)

    return text_page


def _item(i: int, p: dict) -> str:
    price = p["price"]
    span = f'<span class="premium">{price}</span>' if price > 100 else f"<span>{price}</span>"
    tags = "".join([f"<li>{t}</li>" for t in p["tags"]])
    stock = f"<p>{p['stock']} in stock</p>" if p["stock"] else ""
    return (
        f'<div class="item" id="item{i}">\n  <h3>{p["name"]}</h3>\n  {span}\n'
        f"  <ul>{tags}</ul>\n  {stock}\n</div>\n"
    )


def make_catalogue(count: int) -> Callable[[Context], str]:
    keys = [f"p{i}" for i in range(count)]

    def catalogue(ctx: Context) -> str:
        return "".join([_item(i, ctx[key]) for i, key in enumerate(keys)])

    return catalogue


def small(ctx: Context) -> str:
    return (
        f"<p>Hello {ctx['name'].title()}, you have {ctx['count']} new messages in "
        f"{ctx['folder'].upper()}. Last login: {ctx['last_login']} from {ctx['ip']}.</p>\n"
    )


def text_transforms(ctx: Context) -> str:
    return (
        f"<article>{transforms.markdown(ctx['doc'])}</article>\n"
        f"<aside>{transforms.linkify(ctx['links'])}</aside>\n"
        f"<footer>{transforms.emoji(ctx['emo'])}</footer>\n"
    )
