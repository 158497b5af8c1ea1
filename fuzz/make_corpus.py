"""Refreshes the seed corpus fuzz/corpus/ from the templates the tests use.

Every string literal in tests/*.py that looks like template source (it holds
`{{`, `{%` or `{#`), every template of the documentation's code blocks and
examples/, and a few seeds written for the harness's context become one file
each, named by a hash of the content, so running this again only adds what
is new. Run it from anywhere: `python fuzz/make_corpus.py`.
"""

import ast
import hashlib
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
MAX_LEN = 4096  # the fuzzer's -max_len

# Seeds that reach every construct with the values of harness.make_context().
HAND_WRITTEN = [
    "{{ s }}{{ markup }}{{ html }}{{ nonstr_html }}{{ bad }}{{ surrogate }}{{ nul }}{{ uni }}",
    "{% for i in items %}{{ loop.index }}:{{ i }}{% if loop.first %}{% continue %}{% endif %}"
    "{% if i is none %}{% break %}{% endif %}{% else %}empty{% endfor %}",
    "{% for i in badit %}{{ i }}{% endfor %}{% for i in bad %}x{% else %}y{% endfor %}",
    "{% for k in d %}{{ k }}={{ d[k] }}{% endfor %}{{ d.nested.h }}{{ d.items }}",
    "{% set x = s ~ n %}{% with y = x|upper %}{{ y }}{% endwith %}{{ x|length }}",
    "{% include 'a' %}{% include 'loop' %}{% include 'self' %}{% include 'nonstr' %}"
    "{% include 'raise' %}{% include 'brk' %}{% extends 'set' %}{{ leaked }}",
    "{% filter upper %}{{ s }}{% endfilter %}{% filter boom %}x{% endfilter %}{% filter %}y{% endfilter %}",
    "{% autoescape False %}{{ s }}{% endautoescape %}{% autoescape True %}{{ s }}{% endautoescape %}",
    "{% markdown %}# {{ s }}\n**{{ s }}** _{{ uni }}_\n```py\n{{ s }}\n```{% endmarkdown %}",
    "{% linkify %}see {{ url }} and http://a.b/c?d=1&e=2.{% endlinkify %}",
    "{% emoji %}:smile: {{ s }} :mailbox: :+1::-1: :nope:{% endemoji %}",
    "{{ n + f * neg / zero % 3 }}{{ big * big }}{{ -s }}{{ not bad }}{{ s == bad }}{{ bad and n or t }}",
    "{{ items|first }}{{ items|last|default }}{{ items|reverse|join }}{{ nums|sort }}{{ tup|length }}"
    "{{ s|tojson }}{{ s|urlencode }}{{ s|title|center }}{{ s|truncate|trim|indent }}",
    "{{ n is odd }}{{ big is even }}{{ s is string }}{{ bad is boom }}{{ s is short }}{{ s is nonbool }}",
    "{% while n %}{% set n = n - 1 %}{{ n }}{% endwhile %}",
    "{% raw %}{{ s }}{% endraw %}{# note #}{% macro m(a, b) %}x{% endmacro %}{% import 'a' as a %}",
    "{% do items|boom %}{% call x %}c{% endcall %}{% block b %}b{% endblock %}",
    "{{ [s, n, [bad, none], items][0] }}{{ (s) }}{{ s[1:2] }}{{ d['a'] }}",
    "{{ s|boom|default }}{{ s|shout|lower }}{{ n|nonstr }}{{ s|rawhtml }}{{ s|notcallable }}",
]

_LOOKS_LIKE_TEMPLATE = re.compile(r"\{[{%#]")
_CODE_BLOCK = re.compile(r"```[a-z]*\n(.*?)```", re.S)


def strings_in_tests():
    for path in sorted((ROOT / "tests").glob("*.py")):
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"))
        except (SyntaxError, UnicodeDecodeError):
            continue
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str):
                yield node.value


def templates_in_docs():
    for path in sorted((ROOT / "docs").glob("*.md")):
        yield from _CODE_BLOCK.findall(path.read_text(encoding="utf-8"))
    for path in sorted((ROOT / "examples").glob("**/*")):
        if path.is_file() and path.suffix in (".html", ".txt", ".tmpl", ".j2", ".md", ""):
            try:
                yield path.read_text(encoding="utf-8")
            except UnicodeDecodeError:
                continue


def main():
    CORPUS.mkdir(parents=True, exist_ok=True)
    added = 0
    candidates = list(HAND_WRITTEN) + list(strings_in_tests()) + list(templates_in_docs())
    for text in candidates:
        if not _LOOKS_LIKE_TEMPLATE.search(text):
            continue
        data = text.encode("utf-8", "surrogatepass")[:MAX_LEN]
        name = hashlib.sha1(data).hexdigest()[:16]
        path = CORPUS / name
        if not path.exists():
            path.write_bytes(data)
            added += 1
    print("corpus: %d files (%d new)" % (len(list(CORPUS.iterdir())), added))


if __name__ == "__main__":
    main()
