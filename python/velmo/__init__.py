"""Velmo: a fast template engine with a C++ core.

``compile``, ``render`` and ``Template`` are the engine's own entry points
(module ``_velmo``). The rest is the host: environments that load templates
by name, loaders, autoescape selection, the problems of templates and the errors
they raise.
"""

from _velmo import RenderLimitError, Template, __version__, compile, render

from .environment import BoundTemplate, Environment, SandboxedEnvironment, select_autoescape
from .errors import TemplateError, TemplateNotFound, TemplatesNotFound
from .loaders import (
    BaseLoader,
    ChoiceLoader,
    DictLoader,
    FileSystemLoader,
    FunctionLoader,
    PackageLoader,
    PrefixLoader,
    TemplateSource,
)
from .problems import Problem, TemplateProblemError, TemplateWarning

__all__ = [
    "BaseLoader",
    "BoundTemplate",
    "ChoiceLoader",
    "DictLoader",
    "Environment",
    "RenderLimitError",
    "SandboxedEnvironment",
    "FileSystemLoader",
    "FunctionLoader",
    "PackageLoader",
    "PrefixLoader",
    "Problem",
    "Template",
    "TemplateError",
    "TemplateNotFound",
    "TemplateProblemError",
    "TemplatesNotFound",
    "TemplateSource",
    "TemplateWarning",
    "__version__",
    "compile",
    "render",
    "select_autoescape",
]
