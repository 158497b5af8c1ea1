"""Shared fixtures of the test suite."""

import pytest

import _velmo


class Env:
    """A minimal host environment: an autoescape flag and named templates
    rendered through the engine again (a nested render)."""

    def __init__(self, autoescape=False, templates=None):
        self.autoescape = autoescape
        self.templates = dict(templates or {})
        self.calls = []

    def _render_template(self, name, context, filters, tests):
        self.calls.append(name)
        return _velmo.render(self.templates[name], context, filters, tests, self)


@pytest.fixture
def env_factory():
    return Env
