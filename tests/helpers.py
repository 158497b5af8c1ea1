"""Helpers the test files share: the render shorthand, a host environment,
a runner on a thread with a small stack, and the hostile values of the fuzz
harness (fuzz/hostile_values.py), which the tests use as they are."""

import os
import pathlib
import sys
import threading

import _velmo

FUZZ_DIR = pathlib.Path(__file__).resolve().parent.parent / "fuzz"
if str(FUZZ_DIR) not in sys.path:
    sys.path.insert(0, str(FUZZ_DIR))

from hostile_values import Boom, CollidingKey, Hostile, SelfRemoving, clearing  # noqa: E402,F401

# The run against the sanitizer build sets this: its frames are larger and
# everything is slower.
SANITIZED = os.environ.get("VELMO_SANITIZED") == "1"


def render(src, ctx=None, filters=None, tests=None, env=None):
    """A one-shot render; an omitted context is an empty dict."""
    return _velmo.render(src, {} if ctx is None else ctx, filters, tests, env)


class Env:
    """A host environment: an autoescape flag, and named templates rendered
    through the engine again (a nested render). A template that is an
    exception class is raised instead (made with the name); one that is
    neither a str nor an exception class is what the call returns. The names
    asked for are kept in `calls`."""

    def __init__(self, autoescape=False, templates=None):
        self.autoescape = autoescape
        self.templates = {} if templates is None else templates
        self.calls = []

    def _render_template(self, name, context, filters, tests):
        self.calls.append(name)
        template = self.templates[name]
        if isinstance(template, type) and issubclass(template, BaseException):
            raise template(name)
        if not isinstance(template, str):
            return template
        return _velmo.render(template, context, filters, tests, self)


def run_on_small_stack(fn, stack=256 * 1024):
    """Calls fn() on a new thread whose stack is `stack` bytes (four times as
    many in the sanitizer build, whose frames are larger) and returns what it
    returns; what it raises is raised here."""
    outcome = {}

    def work():
        try:
            outcome["value"] = fn()
        except BaseException as exc:  # handed to the calling thread
            outcome["error"] = exc

    old = threading.stack_size(stack * (4 if SANITIZED else 1))
    try:
        thread = threading.Thread(target=work)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]
