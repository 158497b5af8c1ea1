"""The sandbox (env.sandboxed) and the render budgets (env.max_output,
env.max_iterations, env.max_seconds, and the sandbox's integer limit)."""

import asyncio
import contextvars
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

import _velmo
import velmo

MARKER = "s3cr3t-marker-7781"
SECRET = MARKER  # a global of this module: what `__globals__` paths reach


class Host:
    """An environment that renders named templates through the module and
    keeps the problems reported to it."""

    def __init__(self, templates=None, **settings):
        self.autoescape = False
        self.templates = templates or {}
        self.problems = []
        for name, value in settings.items():
            setattr(self, name, value)

    def _report_problem(self, line, column, code, message, exc):
        self.problems.append((line, column, code, message))

    def _render_template(self, name, context, filters, tests):
        return _velmo.render(self.templates[name], context, filters, tests, self)


def generator():
    token = SECRET  # noqa: F841 - a local its frame shows
    yield 1


async def coroutine():
    token = SECRET  # noqa: F841
    return 1


async def async_generator():
    token = SECRET  # noqa: F841
    yield 1


def _inner():
    token = SECRET  # noqa: F841
    raise ValueError("inner")


def make_exception():
    try:
        _inner()
    except ValueError as exc:
        return exc


class Thing:
    def __init__(self):
        self.token = SECRET
        self.helper = sys.modules[__name__]
        self.namespace = globals()

    def method(self):
        return 1


class Crafted:
    """An iterable that yields what no template should hold."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __reversed__(self):
        return reversed(self.items)


def _small_namespace():
    """The globals of a function made by exec: a few entries and "__builtins__"."""
    namespace = {"SECRET": MARKER}
    exec("def fn():\n    return SECRET", namespace)
    return namespace


@pytest.fixture
def context():
    gen = generator()
    next(gen)  # suspended inside, its locals set
    coro = coroutine()
    agen = async_generator()
    exc = make_exception()
    frame = gen.gi_frame
    ctx = {
        "f": generator,
        "g": gen,
        "c": coro,
        "ag": agen,
        "e": exc,
        "tb": exc.__traceback__,
        "x": "text",
        "d": {"_x": "under", "name": "n"},
        "obj": Thing(),
        "mod": sys.modules[__name__],
        "osmod": sys.modules["os"],
        "frames": Crafted(frame, frame),
        "mods": Crafted(sys.modules[__name__]),
        "spaces": Crafted(globals()),
        "small_spaces": [_small_namespace(), {"".join(["__built", "ins__"]): __builtins__, "SECRET": MARKER}],
    }
    yield ctx
    coro.close()
    asyncio.run(agen.aclose())


USER_FILTERS = {"list": list}

# (template, what the default environment reaches: a text its output holds)
INJECTIONS = [
    ("{{ f.__globals__.SECRET }}", MARKER),
    ("{{ f.__globals__ }}", MARKER),
    ("{{ f.__globals__.__builtins__ }}", "<built-in function print>"),
    ("{{ f.__code__ }}", "<code object generator"),
    ("{{ f.__code__.co_filename }}", "test_sandbox.py"),
    ("{{ g.gi_frame.f_globals.SECRET }}", MARKER),
    ("{{ g.gi_frame.f_locals }}", MARKER),
    ("{{ g.gi_frame.f_builtins.open }}", "<built-in function open>"),
    ("{{ g.gi_frame }}", "<frame at"),
    ("{{ g.gi_code }}", "<code object generator"),
    ("{{ c.cr_frame.f_globals.SECRET }}", MARKER),
    ("{{ ag.ag_frame.f_globals.SECRET }}", MARKER),
    ("{{ e.__traceback__.tb_frame.f_globals.SECRET }}", MARKER),
    ("{{ tb.tb_frame.f_globals.SECRET }}", MARKER),
    ("{{ tb.tb_next.tb_frame.f_locals }}", MARKER),
    ("{{ tb.tb_frame.f_back }}", "<frame at"),
    ("{{ tb.tb_next }}", "<traceback object"),
    ("{{ x.__class__.__mro__ }}", "<class 'object'>"),
    ("{{ x.__class__.__base__.__subclasses__ }}", "built-in method __subclasses__"),
    ("{{ x.__class__.__dict__ }}", "'__new__'"),
    ("{{ obj.__dict__ }}", MARKER),
    ("{{ obj.__init__.__globals__.SECRET }}", MARKER),
    ("{{ obj.method.__self__.token }}", MARKER),
    ("{{ obj.method.__func__.__globals__.SECRET }}", MARKER),
    ("{{ obj.helper.SECRET }}", MARKER),
    ("{{ obj.namespace.SECRET }}", MARKER),
    ("{{ mod.SECRET }}", MARKER),
    ("{{ osmod.__loader__ }}", "Importer"),
    ("{{ mod.__spec__ }}", "ModuleSpec"),
    ("{{ osmod.environ }}", "environ("),
    ("{% for fr in frames %}{{ fr.f_globals.SECRET }}{% endfor %}", MARKER),
    ("{% for m in mods %}{{ m }}{% endfor %}", "<module"),
    ("{% for ns in spaces %}{{ ns.SECRET }}{% endfor %}", MARKER),
    ("{% set fr = frames|first %}{{ fr.f_globals.SECRET }}", MARKER),
    ("{% set ns = spaces|last %}{{ ns.SECRET }}", MARKER),
    ("{% set fs = frames|list %}{{ fs[0].f_globals.SECRET }}", MARKER),
    ("{% for m in [mod] %}{{ m.SECRET }}{% endfor %}", MARKER),
    ("{% for ns in small_spaces %}{{ ns.SECRET }}{% endfor %}", MARKER + MARKER),
    ("{% include 'evil' %}", MARKER),
    ("{% include 'framey' %}", MARKER),
]

INCLUDED = {
    "evil": "{{ f.__globals__.SECRET }}",
    "framey": "{{ g.gi_frame.f_globals.SECRET }}",
}


def test_the_table_is_large_enough():
    assert len(INJECTIONS) >= 25


@pytest.mark.parametrize("source, reaches", INJECTIONS, ids=[s for s, _ in INJECTIONS])
def test_injection_paths(context, source, reaches):
    # The default environment gives the template whatever the path reaches ...
    trusted = Host(INCLUDED)
    assert reaches in _velmo.render(source, dict(context), USER_FILTERS, None, trusted)
    # ... a sandboxed one renders nothing for it, and says why.
    sandbox = Host(INCLUDED, sandboxed=True)
    assert _velmo.render(source, dict(context), USER_FILTERS, None, sandbox) == ""
    codes = {code for _, _, code, _ in sandbox.problems}
    assert codes == {"unsafe-attribute"}
    line, column, _, message = sandbox.problems[0]
    assert line == 1 and column >= 1 and "refused" in message


@pytest.mark.parametrize(
    "source, expected",
    [
        ("{{ d._x }}-{{ d.name }}-{{ d['_x'] }}", "under-n-under"),  # entries stay reachable
        ("{{ obj.token|length }}", str(len(MARKER))),
        ("{% for i in [1, 2, 3] %}{{ loop.index }}{% endfor %}", "123"),
        ("{{ 2 * 3 }} {{ 'ab' * 2 }} {{ [1] + [2] }}", "6 abab [1, 2]"),
        ("{% set n = 2 %}{% for i in [1, 2, 3, 4] %}{% set n = n * n %}{% endfor %}{{ n|length }}", ""),
        ("{% set n = 2 %}{% for i in [1, 2, 3, 4] %}{% set n = n * n %}{% endfor %}{{ n }}", "65536"),
        ("{{ x.upper }}", "<built-in method upper of str object"),
    ],
)
def test_sandbox_keeps_ordinary_templates(context, source, expected):
    host = Host(sandboxed=True)
    assert _velmo.render(source, dict(context), None, None, host).startswith(expected)
    assert host.problems == []


class _Attributes:
    def __init__(self):
        self.a = "A"
        self.b = "B"


def _item_store():
    d = {"a": "A", "b": "B"}
    return d, lambda name, value: d.__setitem__(name, value), d.__delitem__


def _attribute_store():
    # An instance's own dictionary, changed through attribute stores.
    obj = _Attributes()
    return vars(obj), lambda name, value: setattr(obj, name, value), lambda name: delattr(obj, name)


@pytest.mark.parametrize("make", [_item_store, _attribute_store], ids=["item", "attribute"])
@pytest.mark.parametrize("between", ["", "{{ e.x }}{{ f.y }}{{ e.x }}"], ids=["alone", "among-others"])
def test_a_mapping_that_becomes_a_namespace_is_refused_from_then_on(make, between):
    # The sandbox looks at a mapping once while it stays unchanged; a host
    # filter that makes it a namespace between two tags (as exec() would)
    # makes the next lookup refuse it, in the same render and the next one.
    import builtins

    d, store, remove = make()

    def poison(value):
        store("__builtins__", builtins)
        return ""

    host = Host(sandboxed=True)
    context = {"d": d, "e": {"x": ""}, "f": {"y": ""}}
    source = "{{ d.a }}" + between + "{{ d.b }}{{ d.a }}" + between + "{{ 1|poison }}[{{ d.a }}]"
    assert _velmo.render(source, context, {"poison": poison}, None, host) == "ABA[]"
    assert [code for _, _, code, _ in host.problems] == ["unsafe-attribute"]
    assert _velmo.render("{{ d.b }}{{ d.b }}", context, None, None, host) == ""
    remove("__builtins__")
    assert _velmo.render("{{ d.b }}{{ d.b }}", context, None, None, host) == "BB"


@pytest.mark.parametrize(
    "source, expected",
    [
        ("{{ f.__globals__.SECRET }}{{ mod }}|", "|"),
        # A loop that reads its items in place (none of its values is
        # reported, so it runs so only without a reporter).
        ("{% for ns in small_spaces %}<{{ ns.SECRET }}>{% endfor %}|", "<><>|"),
    ],
)
def test_sandbox_needs_no_reporter(context, source, expected):
    class Quiet:
        sandboxed = True

    assert MARKER in _velmo.render(source, dict(context), None, None, object())
    assert _velmo.render(source, dict(context), None, None, Quiet()) == expected


def test_sandbox_reports_each_refusal_where_it_was_made(context):
    host = Host(sandboxed=True)
    source = "a\n  {{ mod }}\n{% if g.gi_frame %}x{% endif %}{{ x._y }}"
    assert _velmo.render(source, dict(context), None, None, host) == "a\n  \n"
    # The variable, the attribute that gave a frame, the refused name.
    assert [(line, column) for line, column, _, _ in host.problems] == [(2, 6), (3, 9), (3, 37)]
    assert "a module" in host.problems[0][3]
    assert "'_y'" in host.problems[2][3]


@pytest.mark.parametrize(
    "source, expected",
    [
        ("{{ loop.SECRET }}|", "|"),
        ("{% for i in [1] %}{% endfor %}{{ loop.SECRET }}|", "|"),
        ("{% for i in [1] %}{% for j in [1, 2] %}{{ loop.index }}{% endfor %}{% endfor %}{{ loop.SECRET }}|", "12|"),
        ("{% for i in [1] %}{% set inner = loop %}{% endfor %}{{ loop.SECRET }}{{ inner.index }}|", "1|"),
    ],
)
def test_a_namespace_named_loop_is_refused_around_loops(source, expected):
    # A loop's own "loop" entry is let through; the context's, which the loop
    # puts back when it ends, is looked at again.
    host = Host(sandboxed=True)
    assert _velmo.render(source, {"loop": globals()}, None, None, host) == expected
    assert [code for _, _, code, _ in host.problems] == ["unsafe-attribute"]


def test_a_sandboxed_render_makes_no_huge_integers():
    host = Host(sandboxed=True)
    with pytest.raises(velmo.RenderLimitError) as info:
        _velmo.render("{% set x = 3 %}{% while True %}{% set x = x * x %}{% endwhile %}", {}, None, None, host)
    assert info.value.limit == "int_bits" and info.value.value == 65536
    # Without the sandbox the same integer is fine (no budget asks otherwise).
    assert _velmo.render("{% set x = 3 %}{% for i in [1,2,3,4,5,6,7,8,9,10,11,12,13,14] %}{% set x = x * x %}{% endfor %}{{ x > 1 }}", {}) == "True"


# ----------------------------------------------------------------- budgets

def limited(**settings):
    return Host(**settings)


@pytest.mark.parametrize(
    "source, context, limit, ok",
    [
        ("{{ s }}", {"s": "x" * 10}, 10, True),
        ("{{ s }}", {"s": "x" * 11}, 10, False),
        # Characters, not bytes.
        ("{{ s }}", {"s": "äöü€𝄞" * 2}, 10, True),
        ("{{ s }}!", {"s": "äöü€𝄞" * 2}, 10, False),
        ("abcde{{ s }}", {"s": "fghij"}, 10, True),
        ("{% for i in [1, 2, 3] %}abc{% endfor %}x", {}, 10, True),
        ("{% for i in [1, 2, 3, 4] %}abc{% endfor %}", {}, 10, False),
        ("{% filter upper %}{{ s }}{% endfilter %}", {"s": "x" * 11}, 10, False),
        ("{% markdown %}{{ s }}{% endmarkdown %}", {"s": "x" * 21}, 20, False),
        ("{{ 'ab' * 5 }}", {}, 10, True),
        ("{{ ('ab' * 6)|length }}", {}, 10, False),
        ("{{ ('a' ~ s)|length }}", {"s": "x" * 10}, 10, False),
        ("{{ ('%20d' % 1)|length }}", {}, 10, False),
    ],
)
def test_max_output_boundaries(source, context, limit, ok):
    host = limited(max_output=limit)
    if ok:
        assert len(_velmo.render(source, dict(context), None, None, host)) <= limit
    else:
        with pytest.raises(velmo.RenderLimitError) as info:
            _velmo.render(source, dict(context), None, None, host)
        assert info.value.limit == "max_output" and info.value.value == limit


def test_max_output_with_escaping():
    host = limited(max_output=12, autoescape=True)
    assert _velmo.render("{{ s }}", {"s": "<<a"}, None, None, host) == "&lt;&lt;a"
    with pytest.raises(velmo.RenderLimitError):
        _velmo.render("{{ s }}{{ s }}", {"s": "<<a"}, None, None, host)


def test_max_output_is_met_at_the_tag_after_an_escape_that_fits():
    # The escape is written in room made for its worst case; the text after
    # it is still refused where it crosses the budget.
    host = limited(max_output=20, autoescape=True)
    with pytest.raises(velmo.RenderLimitError) as info:
        _velmo.render("{{ s }}\n{% if 1 %}x{% endif %}0123456789abcdef", {"s": "a" * 8}, None, None, host)
    assert (info.value.line, info.value.column) == (2, 23)


def test_a_long_escaped_str_without_utf8_form_is_dropped_not_counted():
    host = limited(max_output=100, autoescape=True)
    s = "\u00e9<" * 5000 + "\ud800"
    assert _velmo.render("{{ s }}ok", {"s": s}, None, None, host) == "ok"


@pytest.mark.parametrize("count, ok", [(10, True), (11, False)])
def test_max_iterations_counts_every_loop(count, ok):
    items = list(range(count - 1))
    source = "{% for i in items %}{% endfor %}{% set n = 1 %}{% while n %}{% set n = 0 %}{% endwhile %}done"
    host = limited(max_iterations=10)
    if ok:
        assert _velmo.render(source, {"items": items}, None, None, host) == "done"
    else:
        with pytest.raises(velmo.RenderLimitError) as info:
            _velmo.render(source, {"items": items}, None, None, host)
        assert info.value.limit == "max_iterations"


def test_limit_error_names_the_position_and_is_never_swallowed():
    class Swallowing(Host):
        # A host that hides every error of an included template.
        def _render_template(self, name, context, filters, tests):
            try:
                return super()._render_template(name, context, filters, tests)
            except Exception:
                return "hidden"

    host = Swallowing({"inner": "ok\n  {% for i in items %}{{ i }}{% endfor %}"}, max_iterations=5)
    with pytest.raises(velmo.RenderLimitError) as info:
        _velmo.render("a{% include 'inner' %}b", {"items": list(range(50))}, None, None, host)
    exc = info.value
    assert isinstance(exc, RuntimeError)
    assert (exc.line, exc.column) == (2, 3)
    assert "max_iterations (5 iterations)" in str(exc) and "line 2, column 3" in str(exc)


def test_a_limit_error_from_a_user_filter_stops_the_render():
    def renders(value):
        return _velmo.render("{{ 'x' * 100 }}", {}, None, None, limited(max_output=10))

    with pytest.raises(velmo.RenderLimitError):
        _velmo.render("{{ 1|r }}after", {}, {"r": renders}, None, None)


def test_nested_renders_share_the_budget():
    host = Host({"part": "0123456789"}, max_output=25)
    assert _velmo.render("{% include 'part' %}{% include 'part' %}", {}, None, None, host) == "0123456789" * 2
    with pytest.raises(velmo.RenderLimitError):
        _velmo.render("{% include 'part' %}{% include 'part' %}{% include 'part' %}", {}, None, None, host)
    # The included template alone would fit; what the outer one wrote first counts.
    with pytest.raises(velmo.RenderLimitError):
        _velmo.render("{{ 'x' * 20 }}{% include 'part' %}", {}, None, None, host)


def test_a_context_kept_past_its_include_links_to_no_render():
    """An environment may keep the context an include called it in and render
    in it later, once that include has returned: the link found there is
    closed, so the late render inherits no budget from it."""
    kept = []

    class Keeper(Host):
        def _render_template(self, name, context, filters, tests):
            kept.append(contextvars.copy_context())
            return super()._render_template(name, context, filters, tests)

    host = Keeper({"part": "{% for i in items %}{{ i }}{% endfor %}"}, max_iterations=3)
    assert _velmo.render("{% include 'part' %}", {"items": [1, 2, 3]}, None, None, host) == "123"
    [link] = [v for k, v in kept[0].items() if k.name == "_velmo.current_render"]
    assert type(link).__name__ == "RenderLink" and type(link).__mro__ == (type(link), object)

    class Late:
        # The late render runs while another include is open, so that it
        # looks its context up; the budget the closed link holds is used up.
        def _render_template(self, name, context, filters, tests):
            return kept[0].run(_velmo.render, "{% for i in items %}{{ i }}{% endfor %}",
                               {"items": range(10)}, None, None, None)

    assert _velmo.render("<{% include 'late' %}>", {}, None, None, Late()) == "<0123456789>"


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"max_output": -1}, ValueError),
        ({"max_output": "10"}, TypeError),
        ({"max_output": True}, TypeError),
        ({"max_iterations": 1.5}, TypeError),
        ({"max_seconds": -0.5}, ValueError),
        ({"max_seconds": float("nan")}, ValueError),
        ({"max_seconds": "5"}, TypeError),
    ],
)
def test_invalid_budgets_are_refused(settings, error):
    with pytest.raises(error):
        _velmo.render("x", {}, None, None, Host(**settings))


class _Key(str):
    """A str subclass: a dictionary key that compares equal to the name."""


def _set_instance(env, cls):
    env.max_output = 3


def _set_runtime_name(env, cls):
    setattr(env, "".join(["max", "_", "output"]), 3)


def _set_subclass_key(env, cls):
    env.__dict__[_Key("max_output")] = 3


def _set_class(env, cls):
    cls.max_output = 3


def _set_base(env, cls):
    cls.__bases__[0].max_output = 3


def _set_property(env, cls):
    cls.max_output = property(lambda self: 3)


def _set_getattr(env, cls):
    cls.__getattr__ = lambda self, name: 3 if name == "max_output" else object.__getattribute__(self, name)


def _set_item(env, cls):
    vars(env)["max_output"] = 3


def _set_item_not_interned(env, cls):
    vars(env)["".join(["max", "_", "output"])] = 3


def _replace_dict(env, cls):
    env.__dict__ = {"autoescape": False, "max_output": 3}


@pytest.mark.parametrize(
    "change",
    [_set_instance, _set_runtime_name, _set_subclass_key, _set_item, _set_item_not_interned, _replace_dict,
     _set_class, _set_base, _set_property, _set_getattr],
)
@pytest.mark.parametrize("own_dict", [False, True], ids=["attributes-in-object", "own-dict"])
def test_settings_are_read_as_attributes_at_every_render(change, own_dict):
    # The same environment object renders before and after it is given a
    # budget, however the budget is given: every render sees it. Its
    # attributes are kept in the object, or in a dictionary of its own (as
    # the host package's are), whose settings the engine remembers until the
    # dictionary changes.
    class Base:
        pass

    class Env(Base):
        def __init__(self):
            if own_dict:
                self.__dict__ = {}
            self.autoescape = False

    env = Env()
    for _ in range(2):  # the second render's settings may be remembered ones
        assert _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env) == "abcdef"
    change(env, Env)
    with pytest.raises(velmo.RenderLimitError):
        _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env)


def test_remembered_settings_belong_to_their_own_environment():
    # More environments than the engine remembers, made and freed in turn
    # (a new one often takes a freed one's place in memory), each with a
    # dictionary of its own: every render has exactly its own settings.
    class Env:
        def __init__(self, limited):
            self.__dict__ = {"autoescape": False}
            if limited:
                self.max_output = 3

    kept = [Env(i % 3 == 0) for i in range(9)]
    for round_ in range(3):
        for i, env in enumerate(kept):
            if i % 3 == 0:
                with pytest.raises(velmo.RenderLimitError):
                    _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env)
            else:
                assert _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env) == "abcdef"
    for i in range(40):
        env = Env(i % 2 == 1)
        if i % 2:
            with pytest.raises(velmo.RenderLimitError):
                _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env)
        else:
            assert _velmo.render("{{ s }}", {"s": "abcdef"}, None, None, env) == "abcdef"
        del env


@pytest.mark.parametrize("own_dict", [False, True], ids=["attributes-in-object", "own-dict"])
def test_autoescape_is_read_at_every_render(own_dict):
    class Env:
        def __init__(self):
            if own_dict:
                self.__dict__ = {}

    env = Env()
    results = []
    for change in (
        lambda: setattr(env, "autoescape", False),
        lambda: setattr(env, "autoescape", True),
        lambda: delattr(env, "autoescape"),
        lambda: setattr(Env, "autoescape", property(lambda self: True)),
    ):
        change()
        results.append(_velmo.render("{{ s }}", {"s": "<"}, None, None, env))
    assert results == ["<", "&lt;", "<", "&lt;"]


def test_no_settings_means_no_limits():
    assert _velmo.render("{{ ('x' * 100000)|length }}", {}, None, None, Host(max_output=None)) == "100000"


# ---------------------------------------------------------- the budget table

MAX_OUTPUT = 1_000_000
# What the child process may grow by beyond the output budget: the
# interpreter's own allocations while it renders and raises.
MEMORY_SLACK = 4 * 1024 * 1024

FORTY = "[" + ", ".join(["1"] * 40) + "]"
HUNDRED = "[" + ", ".join(["1"] * 100) + "]"

BOMBS = [
    ("repeat", "{{ 'x' * 1000000000 }}", {}, "max_output"),
    ("repeat-unprinted", "{{ ('x' * 1000000000)|length }}", {}, "max_output"),
    ("list-repeat", "{{ ([1] * 1000000000)|length }}", {}, "max_output"),
    ("format-width", "{{ '%999999999d' % 1 }}", {}, "max_output"),
    ("doubling-concat", "{% set s = 'x' %}{% for i in " + FORTY + " %}{% set s = s ~ s %}{% endfor %}", {}, "max_output"),
    ("doubling-add", "{% set s = 'xy' %}{% for i in " + FORTY + " %}{% set s = s + s %}{% endfor %}", {}, "max_output"),
    ("doubling-printed", "{% set s = 'x' %}{% for i in " + FORTY + " %}{{ s }}{% set s = s ~ s %}{% endfor %}", {}, "max_output"),
    ("nested-includes", "{% include 'a' %}", {}, "max_output"),
    ("iterations", "{% for a in " + HUNDRED + " %}{% for b in " + HUNDRED + " %}{% for c in " + HUNDRED + " %}{% endfor %}{% endfor %}{% endfor %}", {}, "max_iterations"),
    ("endless-while", "{% while True %}{% endwhile %}", {}, "max_iterations"),
    ("endless-while-timed", "{% while True %}{% endwhile %}", {"max_iterations": None}, "max_seconds"),
    # Loops in renders nested four deep: no render alone runs long or many
    # iterations; together they run 10**8.
    ("nested-loops", "{% include 'l1' %}", {}, "max_iterations"),
    ("nested-loops-timed", "{% include 'l1' %}", {"max_iterations": None}, "max_seconds"),
    ("int-growth", "{% set x = 3 %}{% while True %}{% set x = x * x %}{% endwhile %}", {}, "int_bits"),
]

CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import _velmo

    class Host:
        autoescape = False
        sandboxed = True
        max_output = %(max_output)d
        max_iterations = 100_000
        max_seconds = 1.0
        templates = {
            "a": "{%% include 'b' %%}" * 10,
            "b": "{%% include 'c' %%}" * 10,
            "c": "{%% include 'd' %%}" * 10,
            "d": "{{ 'x' * 2000 }}",
            "l1": "{%% for i in %(hundred)s %%}{%% include 'l2' %%}{%% endfor %%}",
            "l2": "{%% for i in %(hundred)s %%}{%% include 'l3' %%}{%% endfor %%}",
            "l3": "{%% for i in %(hundred)s %%}{%% include 'l4' %%}{%% endfor %%}",
            "l4": "{%% for i in %(hundred)s %%}{%% endfor %%}",
        }
        def _render_template(self, name, context, filters, tests):
            return _velmo.render(self.templates[name], context, filters, tests, self)

    host = Host()
    for key, value in json.loads(sys.argv[2]).items():
        setattr(host, key, value)
    _velmo.render("{{ 'warm' * 3 }}{%% for i in [1] %%}{%% endfor %%}", {}, None, None, host)
    # The peak resident size, reset to what is resident now (Linux), then
    # read after the render (both in KiB).
    def status(field):
        with open("/proc/self/status") as lines:
            return next(int(l.split()[1]) for l in lines if l.startswith(field + ":"))
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status("VmRSS")
    try:
        _velmo.render(sys.argv[1], {}, None, None, host)
        limit = None
    except _velmo.RenderLimitError as exc:
        limit = exc.limit
    after = status("VmHWM")
    print(json.dumps({"limit": limit, "grown": (after - before) * 1024}))
    """
) % {"max_output": MAX_OUTPUT, "hundred": HUNDRED}


@pytest.mark.parametrize("name, source, settings, limit", BOMBS, ids=[b[0] for b in BOMBS])
def test_budget_table(name, source, settings, limit):
    # Each bomb runs in a child process, whose peak memory is its own.
    done = subprocess.run(
        [sys.executable, "-c", CHILD, source, json.dumps(settings)],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["limit"] == limit
    # Under AddressSanitizer freed memory is quarantined, not reused: the
    # peak says nothing about what the render holds.
    if os.environ.get("VELMO_SANITIZED") != "1":
        assert outcome["grown"] < MAX_OUTPUT + MEMORY_SLACK


# ------------------------------------------------------------ host package

def test_environment_passes_its_settings_to_included_templates(context):
    env = velmo.Environment(
        loader=velmo.DictLoader({"page": "{% include 'part' %}", "part": "{{ f.__globals__.SECRET }}{{ d._x }}"}),
        sandboxed=True,
    )
    assert env.get_template("page").render(context) == "under"
    env = velmo.Environment(
        loader=velmo.DictLoader({"page": "{% include 'part' %}", "part": "{% for i in items %}{% endfor %}"}),
        max_iterations=3,
    )
    with pytest.raises(velmo.RenderLimitError):
        env.get_template("page").render(items=[1, 2, 3, 4])
    assert env.get_template("page").render(items=[1, 2, 3]) == ""


def test_environment_settings_changed_later_reach_templates_already_loaded(context):
    env = velmo.Environment(loader=velmo.DictLoader({"page": "{% include 'part' %}", "part": "{{ f.__globals__.SECRET }}"}))
    page = env.get_template("page")
    loop = env.from_string("{% for i in items %}{% endfor %}")
    assert page.render(context) == MARKER
    env.sandboxed = True
    env.max_iterations = 3
    assert page.render(context) == ""
    with pytest.raises(velmo.RenderLimitError):
        loop.render(items=range(4))
    assert env.from_string("{{ f.__globals__.SECRET }}").render(context) == ""
    env.sandboxed = False
    del env.max_iterations
    assert page.render(context) == MARKER
    assert loop.render(items=range(100)) == ""


def test_refusals_are_problems_of_the_host_package(context):
    seen = []
    env = velmo.Environment(sandboxed=True, on_problem=seen.append)
    assert env.from_string("a\n{{ mod.SECRET }}").render(context) == "a\n"
    assert [(p.code, p.line, p.column) for p in seen] == [("unsafe-attribute", 2, 4)]
    strict = velmo.SandboxedEnvironment(problems="raise")
    with pytest.raises(velmo.TemplateProblemError, match="unsafe-attribute"):
        strict.from_string("{{ f.__globals__ }}").render(context)


def test_sandboxed_environment_defaults_and_overrides(context):
    env = velmo.SandboxedEnvironment()
    assert env.sandboxed is True
    assert (env.max_output, env.max_iterations, env.max_seconds) == (10_000_000, 1_000_000, 5.0)
    assert env.from_string("{{ mod.SECRET }}{{ d.name }}").render(context) == "n"
    env = velmo.SandboxedEnvironment(max_output=5, max_iterations=None, sandboxed=False)
    assert env.sandboxed is False and env.max_iterations is None
    assert env.from_string("{{ mod.SECRET|length }}").render(context) == str(len(MARKER))
    with pytest.raises(velmo.RenderLimitError):
        env.from_string("{{ 'abcdef' }}").render()
    assert velmo.RenderLimitError is _velmo.RenderLimitError


@pytest.mark.parametrize(
    "kwargs, error",
    [({"max_output": -1}, ValueError), ({"max_seconds": "1"}, TypeError), ({"max_iterations": 2.0}, TypeError)],
)
def test_environment_checks_its_budgets(kwargs, error):
    with pytest.raises(error):
        velmo.Environment(**kwargs)
