"""Escaping audit: with autoescape on, no value reaches the output with a raw
`<`, `>`, `&`, `"` or `'` unless it is markup (it has `__html__`).

Every template of the table is rendered against every hostile value. The
template's own literal text holds none of the five characters, so after the
entities the escaper writes and the tags the transforms build are taken out,
not one of them may be left. The same table runs again in a child process
where markupsafe cannot be imported (the engine's native escaper)."""

import json
import os
import re
import subprocess
import sys

import pytest

import _velmo
from helpers import Env

try:
    from markupsafe import Markup
except ImportError:  # the child process of the fallback test
    Markup = None

PAYLOAD = "<sCr>\"qQ'wW&eE</sCr> http://evil.example/a\"b'c<d>e&f=1 *x* _y_ :smile: # h"


class StrSub(str):
    pass


class StrSubOwnStr(str):
    def __str__(self):
        return PAYLOAD


class Obj:
    def __str__(self):
        return PAYLOAD


class IntSub(int):
    def __str__(self):
        return PAYLOAD


class FloatSub(float):
    def __str__(self):
        return PAYLOAD


class Attrs:
    name = PAYLOAD


def hostile_values():
    return {
        "str": PAYLOAD,
        "str_sub": StrSub(PAYLOAD),
        "str_sub_own_str": StrSubOwnStr("plain"),
        "obj": Obj(),
        "int_sub": IntSub(7),
        "float_sub": FloatSub(1.5),
        "list": [PAYLOAD, None, 1],
        "nested": [[PAYLOAD], {"k": PAYLOAD}],
        "dict": {PAYLOAD: PAYLOAD},
        "tuple": (PAYLOAD, PAYLOAD),
        "set": {PAYLOAD},
        "bytes": PAYLOAD.encode(),
        "exception": ValueError(PAYLOAD),
        "lines": PAYLOAD + "\n" + PAYLOAD + "\n\n" + PAYLOAD,
    }


FILTER_NAMES = (
    "abs batch capitalize dateformat datetimeformat center default d first float indent int join "
    "last length count lower ljust random reverse round rjust slice sort title tojson tojsonindent "
    "trim truncate unique upper urlencode wordcount escape e strftime strptime replace dictsort"
).split()

TEMPLATES = (
    [
        "A {{ v }} B",
        "{{ v.name }} {{ v[0] }} {{ v[0][0] }} {{ v.k }} {{ v[v] }}",
        "{{ v ~ v }} {{ v + v }} {{ v * 2 }} {{ [v, v] }} {{ v or 1 }} {{ none or v }}",
        "{% for c in v %}{{ c }}{{ loop.index }} {% endfor %}",
        "{% for c in v %}{% for d in c %}{{ d }}{% endfor %}{% endfor %}",
        "{% set y = v %}{{ y }}{% with z = v %}{{ z }}{% endwith %}",
        "{% autoescape True %}{{ v }}{% endautoescape %}",
        "{% include 'inc' %} {% extends 'inc' %}",
        "{{ v|user }} {{ v|user|upper }}",
        "{{ missing|default }}{{ v|nosuchfilter }}",
        # Transforms over autoescaped output.
        "{% markdown %}# {{ v }}\n## {{ v }}\n**{{ v }}** *{{ v }}* _{{ v }}_\n{{ v }}{% endmarkdown %}",
        "{% markdown %}```{{ v }}\n{{ v }}\n```\n```\n{{ v }}{% endmarkdown %}",
        "{% linkify %}http://example.com/{{ v }} {{ v }} https://x.example/?q={{ v }}{% endlinkify %}",
        "{% emoji %}:smile:{{ v }}:+1: {{ v }} :mailbox:{% endemoji %}",
        "{% markdown %}{% linkify %}# http://e.example/{{ v }}{% endlinkify %}{% endmarkdown %}",
        "{% linkify %}{% emoji %}{% markdown %}**http://e.example/{{ v }}**{% endmarkdown %}{% endemoji %}{% endlinkify %}",
    ]
    + ["{{ v|%s }}" % f for f in FILTER_NAMES]
    + ["{{ v|%s|%s }}" % (f, g) for f in FILTER_NAMES for g in ("upper", "first", "join")]
    + ["{{ v|%s|escape }}" % f for f in FILTER_NAMES]
)

# Filters over text that is already escaped: `v|escape` is markup, and a
# filter that takes characters out of markup (first, random, truncate, a
# slice) gives markup again; a filter block filters its escaped body and
# inserts the result as it is. Either may cut an entity in two, so a lone
# `&` can appear, but never a character the escaper took out.
ESCAPED_FIRST = (
    ["{{ v|escape|%s }}" % f for f in FILTER_NAMES]
    + ["{% filter " + f + " %}{{ v }}{% endfilter %}" for f in FILTER_NAMES if not f.startswith("tojson")]
)

ENTITIES = re.compile(r"&(amp|lt|gt|#34|#39|quot);", re.I)
# The tags the transforms build. An anchor's address is escaped text.
TRANSFORM_TAGS = re.compile(r"</?(h[1-6]|strong|em|pre|code)>|</a>|<a href=\"[^\"<>'&]*\">")
RAW = re.compile(r"[<>&\"']")


# What the environment renders for the include and extends tags.
INCLUDED = {"inc": "[{{ v }}]"}


FILTERS = {"user": lambda v: PAYLOAD + str(type(v).__name__)}


def leftover(text, allow_ampersand=False):
    """What is raw in `text` once entities and transform tags are gone."""
    raw = RAW.findall(TRANSFORM_TAGS.sub("", ENTITIES.sub("", text)))
    return [c for c in raw if c != "&"] if allow_ampersand else raw


def audit(template, allow_ampersand=False):
    """Renders `template` against every hostile value; returns the failures."""
    failures = []
    for name, value in hostile_values().items():
        ctx = {"v": value}
        for text in (
            _velmo.render(template, dict(ctx), FILTERS, None, Env(True, INCLUDED)),
            _velmo.compile(template).render(dict(ctx), FILTERS, None, Env(True, INCLUDED)),
        ):
            raw = leftover(text, allow_ampersand)
            if raw:
                failures.append((name, "".join(sorted(set(raw))), text[:300]))
    return failures


def test_template_literals_are_clean():
    """The check relies on the templates adding no raw character themselves."""
    for template in TEMPLATES + ESCAPED_FIRST:
        text = _velmo.render(template, {"v": "plain"}, FILTERS, None, Env(True, INCLUDED))
        assert not leftover(text.replace(PAYLOAD, "")), template


def test_payload_would_be_caught():
    """Without autoescape every raw character shows: the audit can fail."""
    text = _velmo.render("{{ v }}", {"v": PAYLOAD})
    assert set(leftover(text)) == set("<>&\"'")


@pytest.mark.parametrize("template", TEMPLATES)
def test_no_raw_characters_from_values(template):
    assert audit(template) == []


@pytest.mark.parametrize("template", ESCAPED_FIRST)
def test_filters_over_escaped_text_keep_it_escaped(template):
    assert audit(template, allow_ampersand=True) == []


@pytest.mark.parametrize(
    "template",
    ["{{ m }}", "{{ m|first }}{{ l|first }}", "{% for x in l %}{{ x }}{% endfor %}", "{{ h }}",
     "{{ m|default }}", "{% set y = m %}{{ y }}"],
)
def test_markup_passes_unescaped(template):
    """Markup is the one exception: its text is trusted, not escaped again."""
    class Html:
        def __html__(self):
            return "<u>ok</u>"

    m = Markup("<i>ok</i>") if Markup else Html()
    text = _velmo.render(template, {"m": m, "l": [m], "h": Html()}, None, None, Env(True, INCLUDED))
    assert "<i>ok</i>" in text or "<u>ok</u>" in text
    assert not leftover(text.replace("<i>ok</i>", "").replace("<u>ok</u>", ""))


def test_markup_concatenated_with_text_stays_safe():
    if Markup is None:
        pytest.skip("needs markupsafe")
    m = Markup("<i>ok</i>")
    text = _velmo.render("{{ m + v }}|{{ m ~ v }}|{{ [m, v] }}", {"m": m, "v": PAYLOAD}, None, None, Env(True, INCLUDED))
    first, rest = text.split("|", 1)
    assert first.startswith("<i>ok</i>") and not leftover(first[len("<i>ok</i>"):])
    assert not leftover(rest)


def test_filter_block_tojson_adds_only_its_own_quotes():
    """tojson over an escaped body quotes it: the two quotes are the
    filter's, the body between them stays escaped."""
    text = _velmo.render("{% filter tojson %}{{ v }}{% endfilter %}", {"v": PAYLOAD}, None, None, Env(True, INCLUDED))
    assert text.startswith('"') and text.endswith('"')
    assert not leftover(text[1:-1])


AUDIT_WITHOUT_MARKUPSAFE = r"""
import sys
sys.modules["markupsafe"] = None
sys.path.insert(0, sys.argv[1])
import test_escaping_audit as audit
failures = {}
for template in audit.TEMPLATES + audit.ESCAPED_FIRST:
    found = audit.audit(template, template in audit.ESCAPED_FIRST)
    if found:
        failures[template] = found
print(json.dumps(failures))
"""


def test_audit_without_markupsafe():
    """The native escaper keeps every value escaped when markupsafe cannot
    be imported."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run(
        [sys.executable, "-c", "import json\n" + AUDIT_WITHOUT_MARKUPSAFE, os.path.dirname(__file__)],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {}
