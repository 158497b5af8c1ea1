"""The environment: loading, caching and rendering templates by name.

The engine renders one compiled template at a time. It asks its host
environment two things: the attribute ``autoescape``, read once at the
start of every render, and ``_render_template(name, context, filters,
tests)``, called for every include and extends tag, which must return the
named template's text. An Environment answers both; each template is
rendered with a small view of its environment whose ``autoescape`` is that
template's own setting, so that an included template is escaped according
to its own name, not the name of the template that includes it.

An environment that asks for problems (``problems="warn"`` or ``"raise"``,
or an ``on_problem`` callback) checks every template it loads and gives its
templates a view that also has ``_report_problem`` and ``report_undefined``:
the engine then reports each failure it swallows while rendering.
"""

from __future__ import annotations

import threading
import warnings
import weakref
from collections.abc import Callable, Iterable, Mapping
from typing import Any, Literal

import _velmo

from .errors import TemplateError, TemplateNotFound, TemplatesNotFound
from .loaders import BaseLoader, TemplateSource, normalize_template_name
from .problems import Problem, TemplateProblemError, TemplateWarning

__all__ = ["BoundTemplate", "Environment", "SandboxedEnvironment", "select_autoescape"]

AutoescapeSetting = bool | Callable[[str | None], bool]
ProblemsSetting = Literal["ignore", "warn", "raise"]
_PROBLEM_SETTINGS = ("ignore", "warn", "raise")


def select_autoescape(
    enabled_extensions: str | Iterable[str] = ("html", "htm", "xml"),
    disabled_extensions: str | Iterable[str] = (),
    default_for_string: bool = True,
    default: bool = False,
) -> Callable[[str | None], bool]:
    """An autoescape setting that decides by the template name's extension.

    A template whose name ends in one of `enabled_extensions` is escaped,
    one whose name ends in one of `disabled_extensions` is not, any other
    named template gets `default`, and a template made from a string (which
    has no name) gets `default_for_string`, which is on unless turned off:
    text rendered from a string in an HTML application is escaped unless
    it is asked not to be. Extensions are compared without regard to case,
    with or without their leading dot.
    """
    enabled = _suffixes(enabled_extensions)
    disabled = _suffixes(disabled_extensions)

    def decide(name: str | None) -> bool:
        if name is None:
            return default_for_string
        lowered = name.lower()
        if enabled and lowered.endswith(enabled):
            return True
        if disabled and lowered.endswith(disabled):
            return False
        return default

    return decide


def _suffixes(extensions: str | Iterable[str]) -> tuple[str, ...]:
    if isinstance(extensions, str):
        extensions = (extensions,)
    return tuple("." + ext.lstrip(".").lower() for ext in extensions)


# The settings an environment's template views carry as their own
# attributes (see _TemplateHost).
_VIEW_SETTINGS = ("sandboxed", "max_output", "max_iterations", "max_seconds")


class _TemplateHost:
    """The host environment the engine sees while it renders one template.

    Besides ``autoescape`` it carries the environment's sandbox and budgets
    (``sandboxed``, ``max_output``, ``max_iterations``, ``max_seconds``),
    which the engine reads at the start of every render, included
    templates' renders among them. They are plain instance attributes, which
    the engine reads in one pass over the instance dictionary; the
    environment sets them on every view of its templates whenever one of
    its own settings is set, so a change reaches templates already loaded.

    A view of an environment that wants the problems of its renders also
    has ``_report_problem`` and ``report_undefined``.
    """

    def __init__(self, environment: Environment, autoescape: bool, label: str | None, reporting: bool) -> None:
        # The attributes live in a dictionary of the view's own rather than
        # in the object: such a dictionary tells the engine of every change,
        # so the engine reads the settings once after each change instead of
        # at every render.
        self.__dict__ = {}
        self.autoescape = autoescape
        self._environment = environment
        if reporting:
            self._report_problem = _ProblemReporter(environment, label)
            self.report_undefined = environment.report_undefined
        environment._add_view(self)

    def _render_template(self, name: str, context: Any, filters: Any, tests: Any) -> str:
        return self._environment._render_template(name, context, filters, tests)


class _ProblemReporter:
    """Hands the problems of one template's renders to its environment."""

    __slots__ = ("_environment", "_label")

    def __init__(self, environment: Environment, label: str | None) -> None:
        self._environment = environment
        self._label = label

    def __call__(self, line: int, column: int, code: str, message: str, exc: BaseException | None) -> None:
        self._environment._deliver(Problem(self._label, line, column, code, message, exc))


class BoundTemplate:
    """A compiled template together with the environment it belongs to.

    Made by ``Environment.get_template`` and ``Environment.from_string``.
    ``name`` is the normalised template name (None for a template made from
    a string), ``filename`` the file it was read from (None when it did not
    come from a file), ``autoescape`` whether its output is escaped.
    """

    __slots__ = ("environment", "name", "filename", "autoescape", "_compiled", "_host", "_uptodate")

    environment: Environment
    name: str | None
    filename: str | None
    autoescape: bool

    def __init__(
        self,
        environment: Environment,
        source: str,
        name: str | None = None,
        filename: str | None = None,
        uptodate: Callable[[], bool] | None = None,
    ) -> None:
        self.environment = environment
        self.name = name
        self.filename = filename
        self.autoescape = environment._autoescape_for(name)
        self._compiled = _compile(source, filename or name)
        if environment._wants_problems():
            label = name if name is not None else filename
            for problem in environment._source_problems(source, label):
                environment._deliver(problem)
            self._host = _TemplateHost(environment, self.autoescape, label, True)
        else:
            self._host = _TemplateHost(environment, self.autoescape, None, False)
        self._uptodate = uptodate

    def __repr__(self) -> str:
        return f"<BoundTemplate {self.name!r}>" if self.name is not None else "<BoundTemplate from string>"

    def render(self, mapping: Mapping[str, Any] | Iterable[tuple[str, Any]] = (), /, **kwargs: Any) -> str:
        """Render with variables given as ``dict(...)`` takes them.

        The environment's globals lie under them. The engine writes loop
        variables and assignments into a new dictionary made for this call,
        so the caller's mapping is never changed.
        """
        context: dict[str, Any] = dict(self.environment.globals)
        context.update(mapping, **kwargs)
        return self._render(context, self.environment.filters, self.environment.tests)

    def _render(self, context: Any, filters: Any, tests: Any) -> str:
        if self._compiled is None:
            return ""
        return self._compiled.render(context, filters, tests, self._host)

    def is_up_to_date(self) -> bool:
        """Whether the source this template was made from is still current."""
        if self._uptodate is None:
            return True
        try:
            return bool(self._uptodate())
        except Exception:
            return False


def _budget(name: str, value: Any, integer: bool) -> Any:
    """A budget setting as given, checked: None, or a number not below 0
    (an int when `integer`)."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int if integer else (int, float)):
        kind = "an int" if integer else "a number"
        raise TypeError(f"{name} must be {kind} or None, not {type(value).__name__}")
    if not value >= 0:  # NaN is not a budget either
        raise ValueError(f"{name} must not be negative, got {value!r}")
    return value


def _compile(source: str, label: str | None) -> _velmo.Template | None:
    """Compiles source; None stands for a source that renders nothing."""
    where = label if label is not None else "<string>"
    if not isinstance(source, str):
        raise TypeError(f"template source must be a str, not {type(source).__name__}")
    if "\x00" in source:
        raise TemplateError(f"{where}: the template holds a NUL character")
    try:
        return _velmo.compile(source)
    except RecursionError as exc:
        raise TemplateError(f"{where}: {exc}") from exc
    except _velmo.ParseError:
        # The engine refuses a source that yields no node at all (an empty
        # file, or one made only of comment delimiters). As a file, that is
        # simply a template whose output is empty.
        return None


class Environment:
    """Loads, caches and renders templates.

    `loader` finds template source by name (None: only ``from_string``
    works). `autoescape` is a bool or a callable that takes a template name
    (None for a template made from a string) and returns a bool (see
    ``select_autoescape``); it is applied when a template is loaded, so a
    later change reaches cached templates only after ``clear_cache()``.
    `filters` and `tests` map names to callables of one argument, consulted
    after the builtin filters and tests. `globals` are variables every
    render sees unless the render's own variables override them. With
    `auto_reload`, a template whose source changed (for a file: its
    modification time, size or identity) is read and compiled again on its
    next use.

    For templates the application did not write, `sandboxed` refuses them
    the host's internals (attributes whose names start with "_" on anything
    but a dictionary; modules, frames, code objects, tracebacks, globals
    mappings and the builtins as values), and the budgets stop a render that
    would exceed them with ``velmo.RenderLimitError``: `max_output`
    characters of output, `max_iterations` loop iterations and
    `max_seconds` of wall-clock time, each None for no limit. Included
    templates render under the same settings, and count against the budgets
    of the render that includes them. ``SandboxedEnvironment`` turns all of
    them on.

    `problems` says what happens to the problems of its templates (what
    the engine's leniency would hide: see ``check``): ``"ignore"`` (the
    default) renders leniently and says nothing, ``"warn"`` issues a
    ``TemplateWarning`` per problem, ``"raise"`` raises
    ``TemplateProblemError`` at the first one: the problems of the source
    when a template is loaded, those of a render while it renders.
    `on_problem` is called with every Problem (before any warning or
    error). With `report_undefined`, a render also reports every variable,
    key or attribute that is missing (except what ``defined``,
    ``undefined``, ``none`` and ``default`` are asked about). Like
    `autoescape`, these apply to templates as they are loaded.

    One environment may be used from several threads at once: the template
    cache is guarded by a lock, and compiled templates are read-only. The
    lock is not held while a loader reads a template, so a slow loader
    delays only the threads that asked for that template.
    """

    loader: BaseLoader | None
    autoescape: AutoescapeSetting
    filters: dict[str, Callable[[Any], Any]]
    tests: dict[str, Callable[[Any], Any]]
    globals: dict[str, Any]
    auto_reload: bool
    sandboxed: bool
    max_output: int | None
    max_iterations: int | None
    max_seconds: float | None
    problems: ProblemsSetting
    report_undefined: bool
    on_problem: Callable[[Problem], Any] | None

    def __init__(
        self,
        loader: BaseLoader | None = None,
        autoescape: AutoescapeSetting = False,
        filters: Mapping[str, Callable[[Any], Any]] | None = None,
        tests: Mapping[str, Callable[[Any], Any]] | None = None,
        globals: Mapping[str, Any] | None = None,
        auto_reload: bool = True,
        problems: ProblemsSetting = "ignore",
        report_undefined: bool = False,
        on_problem: Callable[[Problem], Any] | None = None,
        sandboxed: bool = False,
        max_output: int | None = None,
        max_iterations: int | None = None,
        max_seconds: float | None = None,
    ) -> None:
        if problems not in _PROBLEM_SETTINGS:
            raise ValueError(f"problems must be one of 'ignore', 'warn', 'raise', not {problems!r}")
        if on_problem is not None and not callable(on_problem):
            raise TypeError(f"on_problem must be callable, not {type(on_problem).__name__}")
        self._views: weakref.WeakSet[_TemplateHost] = weakref.WeakSet()
        self._views_lock = threading.Lock()
        self.problems = problems
        self.report_undefined = bool(report_undefined)
        self.on_problem = on_problem
        self.loader = loader
        self.autoescape = autoescape
        self.filters = dict(filters or {})
        self.tests = dict(tests or {})
        self.globals = dict(globals or {})
        self.auto_reload = auto_reload
        self.sandboxed = bool(sandboxed)
        self.max_output = _budget("max_output", max_output, True)
        self.max_iterations = _budget("max_iterations", max_iterations, True)
        self.max_seconds = _budget("max_seconds", max_seconds, False)
        self._cache: dict[str, BoundTemplate] = {}
        self._lock = threading.Lock()

    def __setattr__(self, name: str, value: Any) -> None:
        object.__setattr__(self, name, value)
        if name in _VIEW_SETTINGS and "_views" in self.__dict__:
            with self._views_lock:
                for view in self._views:
                    self._pass_on(view, name)

    def __delattr__(self, name: str) -> None:
        object.__delattr__(self, name)
        if name in _VIEW_SETTINGS and "_views" in self.__dict__:
            with self._views_lock:
                for view in self._views:
                    self._pass_on(view, name)

    def _pass_on(self, view: _TemplateHost, name: str) -> None:
        """Sets the view's copy of one setting to what the environment has
        now (none, when the environment has none)."""
        try:
            value = getattr(self, name)
        except AttributeError:
            view.__dict__.pop(name, None)
        else:
            setattr(view, name, value)

    def _add_view(self, view: _TemplateHost) -> None:
        """Gives a new template view this environment's settings, and keeps
        them current for as long as it lives."""
        with self._views_lock:
            for name in _VIEW_SETTINGS:
                self._pass_on(view, name)
            self._views.add(view)

    def _autoescape_for(self, name: str | None) -> bool:
        setting = self.autoescape
        if callable(setting):
            return bool(setting(name))
        return bool(setting)

    def get_template(self, name: str | BoundTemplate) -> BoundTemplate:
        """The template `name`, from the cache or loaded and compiled.

        Raises TemplateNotFound when no loader has it (or the name is
        refused) and TemplateError when its source cannot be read. A
        BoundTemplate is returned as it is.
        """
        if isinstance(name, BoundTemplate):
            return name
        key = normalize_template_name(name)
        with self._lock:
            template = self._cache.get(key)
        if template is not None and (not self.auto_reload or template.is_up_to_date()):
            return template
        # Loaded without the lock: two threads that miss at once may both
        # load the name, and the later copy stays in the cache.
        template = self._load(name, key)
        with self._lock:
            self._cache[key] = template
        return template

    def _load(self, name: str, key: str) -> BoundTemplate:
        if self.loader is None:
            raise TemplateNotFound(name, reason="the environment has no loader")
        try:
            found: TemplateSource = self.loader.get_source(key)
        except TemplateNotFound as exc:
            if exc.name == key and key != name:
                # Say what the caller asked for, not its normal form.
                raise TemplateNotFound(name, exc.paths, exc.reason) from None
            raise
        return BoundTemplate(self, found.source, key, found.filename, found.uptodate)

    def select_template(self, names: Iterable[str | BoundTemplate]) -> BoundTemplate:
        """The first of `names` that can be loaded.

        A name that is not found or is refused is passed over; other errors
        (a file that cannot be read) propagate. Raises TemplatesNotFound,
        listing every name tried, when none was found.
        """
        tried: list[str] = []
        paths: list[str] = []
        for name in names:
            if isinstance(name, BoundTemplate):
                return name
            try:
                return self.get_template(name)
            except TemplateNotFound as exc:
                tried.append(name)
                paths.extend(p for p in exc.paths if p not in paths)
        raise TemplatesNotFound(tried, paths)

    def get_or_select_template(self, template_name_or_list: str | BoundTemplate | Iterable[str | BoundTemplate]) -> BoundTemplate:
        """``get_template`` for a name or a BoundTemplate, ``select_template``
        for a sequence of them."""
        if isinstance(template_name_or_list, (str, BoundTemplate)):
            return self.get_template(template_name_or_list)
        return self.select_template(template_name_or_list)

    def list_templates(
        self, extensions: Iterable[str] | None = None, filter_func: Callable[[str], bool] | None = None
    ) -> list[str]:
        """The sorted names of the loader's templates.

        `extensions` keeps only names ending in one of them ("html" or
        ".html"); otherwise `filter_func`, when given, keeps the names for
        which it returns true. Raises TypeError when the loader cannot list
        its templates.
        """
        if self.loader is None:
            raise TypeError("the environment has no loader to list templates from")
        names = self.loader.list_templates()
        if extensions is not None:
            if filter_func is not None:
                raise TypeError("give either extensions or filter_func, not both")
            suffixes = _suffixes(extensions)
            return [n for n in names if n.lower().endswith(suffixes)]
        if filter_func is not None:
            return [n for n in names if filter_func(n)]
        return names

    def from_string(self, source: str) -> BoundTemplate:
        """A template made from source text; it has no name and is not cached."""
        return BoundTemplate(self, source)

    def clear_cache(self) -> None:
        """Forgets every compiled template."""
        with self._lock:
            self._cache.clear()

    def check(self, name: str) -> list[Problem]:
        """The problems of the template `name` and of every template it includes
        or extends by a literal name (transitively), in the order found.

        An included name that the loader cannot find is a problem of the
        including template (code ``template-not-found``). Filter and test names
        registered with this environment are known. Raises TemplateNotFound
        when `name` itself cannot be found. Nothing is compiled or cached.
        """
        key = normalize_template_name(name)
        found = self._find_source(key)
        return self._check_from(found.source, key)

    def check_source(self, source: str, name: str | None = None) -> list[Problem]:
        """The problems of a template source (reported under `name`) and of the
        templates it includes or extends by a literal name, as ``check``."""
        if not isinstance(source, str):
            raise TypeError(f"template source must be a str, not {type(source).__name__}")
        return self._check_from(source, name)

    def _find_source(self, key: str) -> TemplateSource:
        if self.loader is None:
            raise TemplateNotFound(key, reason="the environment has no loader")
        return self.loader.get_source(key)

    def _check_from(self, source: str, name: str | None) -> list[Problem]:
        problems: list[Problem] = []
        done: set[str] = set() if name is None else {normalize_template_name(name)}
        missing: dict[str, TemplateError] = {}
        pending: list[tuple[str, str | None]] = [(source, name)]
        while pending:
            text, label = pending.pop(0)
            problems.extend(self._source_problems(text, label))
            try:
                references = _velmo.references(text) if "\x00" not in text else []
            except (RecursionError, MemoryError):
                references = []  # reported by _source_problems
            for line, column, kind, ref in references:
                try:
                    key = normalize_template_name(ref)
                except TemplateNotFound as exc:
                    problems.append(Problem(label, line, column, "template-not-found", f"{kind} of {ref!r}: {exc}", exc))
                    continue
                if key in done:
                    continue
                error = missing.get(key)
                if error is None:
                    try:
                        found = self._find_source(key)
                    except TemplateError as exc:
                        missing[key] = error = exc
                    else:
                        done.add(key)
                        pending.append((found.source, key))
                        continue
                code = "template-not-found" if isinstance(error, TemplateNotFound) else "template-unreadable"
                problems.append(Problem(label, line, column, code, f"{kind} of {ref!r}: {error}", error))
        return problems

    def _source_problems(self, source: str, label: str | None) -> list[Problem]:
        """The problems the parser finds in one source."""
        if "\x00" in source:
            line = source.count("\n", 0, source.index("\x00")) + 1
            return [Problem(label, line, 1, "nul-character", "the template holds a NUL character: it cannot be compiled")]
        try:
            found = _velmo.check(source, self.filters, self.tests)
        except RecursionError as exc:
            return [Problem(label, 1, 1, "nesting-too-deep", str(exc), exc)]
        return [Problem(label, line, column, code, message) for line, column, code, message in found]

    def _wants_problems(self) -> bool:
        return self.problems != "ignore" or self.on_problem is not None

    def _deliver(self, problem: Problem) -> None:
        """Hands one problem to `on_problem`, then warns or raises as configured."""
        if self.on_problem is not None:
            self.on_problem(problem)
        if self.problems == "warn":
            warnings.warn(TemplateWarning(problem), stacklevel=2)
        elif self.problems == "raise":
            if isinstance(problem.exception, TemplateProblemError):
                # An included template's own problem, raised by its render:
                # the first problem is that one, not the failed include.
                raise problem.exception
            raise TemplateProblemError(problem) from problem.exception

    def _render_template(self, name: str, context: Any, filters: Any, tests: Any) -> str:
        """Renders the template `name` for an include or extends tag.

        The engine calls this in the middle of a render: the template gets
        the same context dictionary, filters and tests, and is rendered
        with its own autoescape setting. Errors propagate to the engine,
        which renders nothing for the tag (and stops for KeyboardInterrupt).
        """
        return self.get_template(name)._render(context, filters, tests)


class SandboxedEnvironment(Environment):
    """An Environment for templates that other people write.

    The sandbox is on, and every render has budgets: by default 10 million
    characters of output, a million loop iterations and 5 seconds. Each is a
    keyword argument like any of Environment's; None lifts it.
    """

    DEFAULT_MAX_OUTPUT = 10_000_000
    DEFAULT_MAX_ITERATIONS = 1_000_000
    DEFAULT_MAX_SECONDS = 5.0

    def __init__(
        self,
        loader: BaseLoader | None = None,
        *,
        max_output: int | None = DEFAULT_MAX_OUTPUT,
        max_iterations: int | None = DEFAULT_MAX_ITERATIONS,
        max_seconds: float | None = DEFAULT_MAX_SECONDS,
        **options: Any,
    ) -> None:
        options.setdefault("sandboxed", True)
        super().__init__(
            loader,
            max_output=max_output,
            max_iterations=max_iterations,
            max_seconds=max_seconds,
            **options,
        )
