"""The markdown, linkify and emoji blocks rendered through templates, and the
generated emoji table against its source file."""

import subprocess
import sys
from pathlib import Path

import pytest

import _velmo

REPO = Path(__file__).resolve().parent.parent
GENERATOR = REPO / "tools" / "gen_emoji_table.py"
TABLE_INC = REPO / "src" / "text" / "emoji_table.inc"
TSV = REPO / "data" / "emoji-shortcodes.tsv"

SMILE = "\U0001F604"
THUMBS_UP = "\U0001F44D"


def render(source, context=None, autoescape=True, env_factory=None):
    env = env_factory(autoescape=autoescape)
    return _velmo.render(source, dict(context or {}), {}, {}, env)


@pytest.mark.parametrize(
    "source, context, expected",
    [
        pytest.param(
            "{% markdown %}# {{ t }}\n**{{ b }}** and *{{ i }}*{% endmarkdown %}",
            {"t": "<Tom & Jerry>", "b": '"q"', "i": "it's"},
            "<h1>&lt;Tom &amp; Jerry&gt;</h1><strong>&#34;q&#34;</strong> and <em>it&#39;s</em>",
            id="markdown-escaped-output",
        ),
        pytest.param(
            "{% markdown %}```html\n{{ code }}\n```\nafter{% endmarkdown %}",
            {"code": "<p>*x*</p>"},
            "<pre><code>&lt;p&gt;*x*&lt;/p&gt;\n</code></pre>after",
            id="markdown-code-block",
        ),
        pytest.param(
            # Markers that come from the context are converted like any text.
            "{% markdown %}{{ v }}{% endmarkdown %}",
            {"v": "# **b**"},
            "<h1>**b**</h1>",
            id="markdown-markers-from-context",
        ),
        pytest.param(
            "{% markdown %}{% for x in xs %}* {{ x }}\n{% endfor %}{% endmarkdown %}",
            {"xs": ["a", "b"]},
            "<em> a\n</em> b\n",
            id="markdown-body-with-loop",
        ),
        pytest.param(
            "{% linkify %}see {{ u }} now{% endlinkify %}",
            {"u": "http://x/?a=1&b=<i>"},
            'see <a href="http://x/?a=1&amp;b=&lt;i&gt;">http://x/?a=1&amp;b=&lt;i&gt;</a> now',
            id="linkify-escaped-output",
        ),
        pytest.param(
            '{% linkify %}(http://a/"b) [https://c]{% endlinkify %}',
            {},
            '(<a href="http://a/&quot;b">http://a/"b</a>) [<a href="https://c">https://c</a>]',
            id="linkify-literal-quote",
        ),
        pytest.param(
            "{% emoji %}{{ who }} :smile::+1: :nope:{% endemoji %}",
            {"who": "<me>"},
            f"&lt;me&gt; {SMILE}{THUMBS_UP} :nope:",
            id="emoji-escaped-output",
        ),
        pytest.param(
            "{% emoji %}{{ v }}{% endemoji %}",
            {"v": ":mailbox: :uk:\0:one:"},
            "mailbox \U0001F1EC\U0001F1E7\x001\ufe0f\u20e3",
            id="emoji-from-context-with-nul",
        ),
        pytest.param(
            "{% emoji %}{% markdown %}**:smile:**{% endmarkdown %}{% endemoji %}",
            {},
            f"<strong>{SMILE}</strong>",
            id="nested-blocks",
        ),
        pytest.param(
            "{% markdown %}# {% linkify %}http://a*b*{% endlinkify %}{% endmarkdown %}",
            {},
            '<h1><a href="http://a*b*">http://a*b*</a></h1>',
            id="linkify-inside-heading",
        ),
        pytest.param(
            "a{% markdown %}{% endmarkdown %}{% linkify %}{% endlinkify %}{% emoji %}{% endemoji %}b",
            {},
            "ab",
            id="empty-bodies",
        ),
    ],
)
def test_blocks_render_with_autoescape(env_factory, source, context, expected):
    assert render(source, context, env_factory=env_factory) == expected


def test_linkify_quote_from_unescaped_output_stays_in_attribute(env_factory):
    # Without autoescaping a '"' in the address reaches the transform, which
    # keeps it out of the attribute syntax.
    out = render(
        "{% linkify %}{{ u }}{% endlinkify %}",
        {"u": 'http://e/"onmouseover="alert(1)'},
        autoescape=False,
        env_factory=env_factory,
    )
    assert out == (
        '<a href="http://e/&quot;onmouseover=&quot;alert(1">http://e/"onmouseover="alert(1</a>)'
    )


def test_transforms_escape_nothing_themselves(env_factory):
    out = render(
        "{% markdown %}{{ v }}{% endmarkdown %}|{% emoji %}{{ v }}{% endemoji %}",
        {"v": "<b>&amp;</b>"},
        autoescape=False,
        env_factory=env_factory,
    )
    assert out == "<b>&amp;</b>|<b>&amp;</b>"


def test_compiled_template_renders_transforms_repeatedly(env_factory):
    template = _velmo.compile("{% emoji %}{% markdown %}# {{ n }} :+1:{% endmarkdown %}{% endemoji %}")
    env = env_factory(autoescape=True)
    for n in range(3):
        assert template.render({"n": n}, {}, {}, env) == f"<h1>{n} {THUMBS_UP}</h1>"


# ------------------------------------------------------------ the table


def run_generator(tmp_path, tsv):
    out = tmp_path / "emoji_table.inc"
    proc = subprocess.run(
        [sys.executable, str(GENERATOR), "--tsv", str(tsv), "--output", str(out)],
        capture_output=True,
        text=True,
    )
    return proc, out


@pytest.fixture
def tsv_lines():
    assert TSV.is_file(), f"the shortcode table {TSV} is missing"
    return TSV.read_text(encoding="utf-8").splitlines()


def test_generated_table_is_up_to_date(tmp_path, tsv_lines):
    proc, out = run_generator(tmp_path, TSV)
    assert proc.returncode == 0, proc.stderr
    assert out.read_text(encoding="utf-8") == TABLE_INC.read_text(encoding="utf-8"), (
        "src/text/emoji_table.inc is stale: run tools/gen_emoji_table.py"
    )


def test_every_shortcode_renders_through_a_template(env_factory, tsv_lines):
    rows = [line.split("\t") for line in tsv_lines[1:]]
    assert len(rows) == 877
    source = "{% emoji %}" + "|".join(name for name, _, _ in rows) + "{% endemoji %}"
    assert render(source, env_factory=env_factory).split("|") == [value for _, _, value in rows]


@pytest.mark.parametrize(
    "mutate, message",
    [
        pytest.param(lambda rows: ["shortcode\tvalue"] + rows[1:], "header", id="header"),
        pytest.param(lambda rows: rows + [rows[1]], "duplicate shortcode :bowtie:", id="duplicate"),
        pytest.param(lambda rows: rows[:-1], "expected 877 rows, found 876", id="row-missing"),
        pytest.param(
            lambda rows: [rows[0], rows[1].replace(":bowtie:", ":Bow:tie:")] + rows[2:],
            "malformed shortcode",
            id="bad-name",
        ),
        pytest.param(
            lambda rows: [rows[0], rows[1].replace("U+1F935", "U+1F604")] + rows[2:],
            "does not match",
            id="value-disagrees",
        ),
        pytest.param(
            lambda rows: [rows[0], rows[1] + "\textra"] + rows[2:],
            "expected 3 tab-separated columns",
            id="extra-column",
        ),
    ],
)
def test_generator_rejects_a_broken_table(tmp_path, tsv_lines, mutate, message):
    bad = tmp_path / "bad.tsv"
    bad.write_text("\n".join(mutate(list(tsv_lines))) + "\n", encoding="utf-8")
    proc, out = run_generator(tmp_path, bad)
    assert proc.returncode == 1
    assert message in proc.stderr
    assert not out.exists()
