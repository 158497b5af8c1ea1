"""Velmo: a fast template engine with a C++ core."""

from _velmo import Template, compile, render

__all__ = ["Template", "compile", "render"]
