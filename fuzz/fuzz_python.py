"""Atheris target: _velmo.render driven from Python with structured templates.

The libFuzzer target (fuzz_render.cpp) mutates raw bytes; this one builds
templates from the language's grammar with the fuzzer's data (statements
nested in statements, expressions of every operator, filter, test and
literal, names from the harness's context), so most inputs are well-formed
and reach deep into rendering. A third of the inputs go through as raw
bytes instead. Every input is judged by harness.run_one, like the C++
target's.

Run it (see fuzz/README.md):

    python fuzz/fuzz_python.py -max_total_time=600 fuzz/corpus

With the engine built with coverage instrumentation (`make fuzz-pymod`),
libFuzzer also sees which branches of the C++ code an input reaches.
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

with atheris.instrument_imports():
    import harness

NAMES = ["s", "text", "url", "markup", "html", "nonstr_html", "n", "big", "neg", "f", "zero", "t",
         "none", "items", "d", "empty", "tup", "nums", "bytes", "bad", "badlist", "badit", "gen",
         "heap", "surrogate", "nul", "uni", "loop", "missing", "x"]
ATTRS = ["a", "b", "nested", "h", "items", "index", "index0", "first", "last", "k", "name", "upper"]
LITERALS = ["1", "0", "-1", "2.5", "10000000000000000000000", "'<b>&amp;\"'", '"it\'s"', "'x'", "''",
            "True", "False", "none", "[1, 2, 3]", "['<a>', none]", "[]", "'http://e.example/?a=<b>'",
            "':smile: **b**'"]
FILTERS = ["abs", "batch", "capitalize", "dateformat", "datetimeformat", "center", "default", "d",
           "first", "float", "indent", "int", "join", "last", "length", "count", "lower", "ljust",
           "random", "reverse", "round", "rjust", "slice", "sort", "title", "tojson", "tojsonindent",
           "trim", "truncate", "unique", "upper", "urlencode", "wordcount", "escape", "e",
           "strftime", "strptime", "replace", "dictsort", "boom", "lookup", "shout", "nonstr",
           "rawhtml", "notcallable", "heapwalk", "nosuch"]
TESTS = ["boolean", "callable", "defined", "undefined", "none", "number", "integer", "float",
         "string", "mapping", "iterable", "sequence", "even", "odd", "lower", "upper", "eq",
         "equalto", "ne", "divisibleby", "boom", "short", "nonbool", "nosuch"]
BINOPS = ["+", "-", "*", "/", "%", "~", "==", "!=", "<", ">", "<=", ">=", "and", "or"]
INCLUDES = list(harness.TEMPLATES) + ["nonstr", "raise", "missing"]
TEXT = ["x", " ", "\n", "# ", "**", "*", "_", "`", "```\n", "http://e.example/p?q=1", ":smile:",
        ":+1:", "é", "}", "{", "%", "#"]


class Builder:
    def __init__(self, fdp):
        self.fdp = fdp
        self.budget = 60  # pieces per template: keeps renders quick

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def more(self):
        self.budget -= 1
        return self.budget > 0 and self.fdp.remaining_bytes() > 0

    def expr(self, depth=0):
        if depth > 6 or not self.more():
            return self.pick(NAMES)
        kind = self.fdp.ConsumeIntInRange(0, 8)
        if kind == 0:
            return self.pick(LITERALS)
        if kind == 1:
            return "%s.%s" % (self.expr(depth + 1), self.pick(ATTRS))
        if kind == 2:
            return "%s[%s]" % (self.expr(depth + 1), self.expr(depth + 1))
        if kind == 3:
            return "%s|%s" % (self.expr(depth + 1), self.pick(FILTERS))
        if kind == 4:
            neg = " not" if self.fdp.ConsumeBool() else ""
            return "%s is%s %s" % (self.expr(depth + 1), neg, self.pick(TESTS))
        if kind == 5:
            return "%s %s %s" % (self.expr(depth + 1), self.pick(BINOPS), self.expr(depth + 1))
        if kind == 6:
            return "%s%s" % (self.pick(["-", "not ", "+"]), self.expr(depth + 1))
        if kind == 7:
            return "(%s)" % self.expr(depth + 1)
        return "[%s, %s]" % (self.expr(depth + 1), self.expr(depth + 1))

    def body(self, depth):
        return "".join(self.statement(depth + 1) for _ in range(self.fdp.ConsumeIntInRange(0, 3)))

    def statement(self, depth=0):
        if depth > 8 or not self.more():
            return self.pick(TEXT)
        kind = self.fdp.ConsumeIntInRange(0, 19)
        e = self.expr
        if kind == 0:
            return self.pick(TEXT)
        if kind == 1:
            return "{{ %s }}" % e()
        if kind == 2:
            elifs = "".join("{%% elif %s %%}%s" % (e(), self.body(depth))
                            for _ in range(self.fdp.ConsumeIntInRange(0, 2)))
            other = "{%% else %%}%s" % self.body(depth) if self.fdp.ConsumeBool() else ""
            return "{%% if %s %%}%s%s%s{%% endif %%}" % (e(), self.body(depth), elifs, other)
        if kind == 3:
            other = "{%% else %%}%s" % self.body(depth) if self.fdp.ConsumeBool() else ""
            return "{%% for %s in %s %%}%s%s{%% endfor %%}" % (
                self.pick(["i", "x", "loop", "s"]), e(), self.body(depth), other)
        if kind == 4:
            # A counter keeps the loop finite.
            return ("{%% set w = %d %%}{%% while w %%}{%% set w = w - 1 %%}%s{%% endwhile %%}"
                    % (self.fdp.ConsumeIntInRange(0, 5), self.body(depth)))
        if kind == 5:
            return "{%% set %s = %s %%}" % (self.pick(NAMES), e())
        if kind == 6:
            return "{%% with %s = %s %%}%s{%% endwith %%}" % (self.pick(NAMES), e(), self.body(depth))
        if kind == 7:
            return "{%% filter %s %%}%s{%% endfilter %%}" % (self.pick(FILTERS), self.body(depth))
        if kind == 8:
            return "{%% autoescape %s %%}%s{%% endautoescape %%}" % (e(), self.body(depth))
        if kind == 9:
            how = self.fdp.ConsumeIntInRange(0, 2)
            if how == 0:
                name = repr(self.pick(INCLUDES))
            elif how == 1:
                # A name from the data: the environment renders this very
                # template for it, so the data decides how it includes itself.
                name = repr(self.fdp.ConsumeUnicodeNoSurrogates(3))
            else:
                name = e()
            return "{%% %s %s %%}" % (self.pick(["include", "extends"]), name)
        if kind in (10, 11, 12):
            tag = ("markdown", "linkify", "emoji")[kind - 10]
            return "{%% %s %%}%s{%% end%s %%}" % (tag, self.body(depth), tag)
        if kind == 13:
            return "{%% raw %%}%s{%% endraw %%}" % self.body(depth)
        if kind == 14:
            return self.pick(["{% break %}", "{% continue %}"])
        if kind == 15:
            return "{%% do %s %%}" % e()
        if kind == 16:
            tag = self.pick(["block b", "call c", "macro m()"])
            end = tag.split()[0]
            return "{%% %s %%}%s{%% end%s %%}" % (tag, self.body(depth), end)
        if kind == 17:
            return "{# %s #}" % self.body(depth)
        if kind == 18:
            # A tag cut short or malformed on purpose.
            return self.pick(["{% if %}", "{% for %}", "{% set %}", "{% with x %}", "{{", "{%",
                              "{% endfor %}", "{% else %}", "{% filter %}", "{{ x|"])
        return self.statement(depth + 1) + self.statement(depth + 1)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 2) == 0:
        harness.run_one(fdp.ConsumeBytes(fdp.remaining_bytes()))
        return
    builder = Builder(fdp)
    source = "".join(builder.statement() for _ in range(fdp.ConsumeIntInRange(1, 6)))
    harness.run_one(source)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
