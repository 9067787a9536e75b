"""The package's modules import one another without a circle.

The graph is read from the source with `ast`: every import statement counts,
inside functions too, except those under ``if TYPE_CHECKING:``. An import of
``pkg.mod`` or ``from pkg import mod`` is an edge to that module; ``from pkg
import name`` of anything else is an edge to ``pkg`` itself.
"""
import ast
import importlib.util
from pathlib import Path

import pytest

import qelta_free


def _module_files(root):
    """{dotted name: (path, is package)} of every .py file under package directory `root`."""
    modules = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        is_package = parts[-1] == "__init__"
        if is_package:
            parts.pop()
        modules[".".join(parts)] = (path, is_package)
    return modules


def _is_type_checking(node):
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _import_nodes(node):
    for child in ast.iter_child_nodes(node):
        if isinstance(child, ast.If) and _is_type_checking(child):
            for other in child.orelse:
                yield other
                yield from _import_nodes(other)
            continue
        if isinstance(child, (ast.Import, ast.ImportFrom)):
            yield child
        yield from _import_nodes(child)


def _is_other_module(name):
    """Whether `name` is a module outside the source files (a compiled extension)."""
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def import_graph(root):
    """{module: set of modules of the same package it imports} for package directory `root`."""
    modules = _module_files(root)
    top = root.name

    def known(name):
        # The longest known module `name` starts with.
        while name and name not in modules:
            name = name.rpartition(".")[0]
        return name or None

    graph = {}
    for name, (path, is_package) in modules.items():
        package = name.split(".") if is_package else name.split(".")[:-1]
        edges = set()
        for node in _import_nodes(ast.parse(path.read_text(encoding="utf-8"), filename=str(path))):
            if isinstance(node, ast.Import):
                targets = [alias.name for alias in node.names]
            else:
                if node.level:
                    base = package[:len(package) - node.level + 1]
                    source = ".".join(base + ([node.module] if node.module else []))
                else:
                    source = node.module
                targets = []
                for alias in node.names:
                    full = source + "." + alias.name
                    if full in modules:
                        targets.append(full)
                    elif source.split(".")[0] != top or not _is_other_module(full):
                        targets.append(source)
            for target in targets:
                if target.split(".")[0] == top and known(target) not in (None, name):
                    edges.add(known(target))
        graph[name] = edges
    return graph


def find_cycle(graph):
    """One circle of the graph as a list of modules (first repeated last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_the_package_has_no_import_circle():
    graph = import_graph(Path(qelta_free.__file__).resolve().parent)
    assert len(graph) > 50 and graph["qelta_free.model.estimator"]
    cycle = find_cycle(graph)
    assert cycle is None, "import circle: " + " -> ".join(cycle)


def _write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


@pytest.mark.parametrize("files, cycle", [
    ({"a.py": "from pk import b\n", "b.py": "import pk.a\n"}, ["pk.a", "pk.b", "pk.a"]),
    # Relative imports, and one made inside a function.
    ({"a.py": "from .sub import c\n", "sub/__init__.py": "", "sub/c.py": "def f():\n    from ..a import x\n"},
     ["pk.a", "pk.sub.c", "pk.a"]),
    # A name taken from a package is an import of the package's own module.
    ({"__init__.py": "from pk.a import A\n", "a.py": "class A:\n    pass\n", "b.py": "from pk import A\n",
      "c.py": "from . import b\n"}, None),
    ({"__init__.py": "from pk.a import A\n", "a.py": "def f():\n    from pk import B\n"},
     ["pk", "pk.a", "pk"]),
    # Imports only a type checker reads do not count; their else branch does.
    ({"a.py": "from pk import b\n", "b.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import pk.a\n"},
     None),
    ({"a.py": "from pk import b\n",
      "b.py": "import typing\nif typing.TYPE_CHECKING:\n    pass\nelse:\n    from pk.a import f\n"},
     ["pk.a", "pk.b", "pk.a"]),
])
def test_circles_are_found(tmp_path, files, cycle):
    files.setdefault("__init__.py", "")
    root = _write(tmp_path / "pk", files)
    assert find_cycle(import_graph(root)) == cycle
