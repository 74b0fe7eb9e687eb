"""The tools' package in layers: each subpackage imports only the layers
below it, never a sibling or one above, so that the command line, the
collector and the history's store can each be read without the others."""

import ast
import re
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

PACKAGE = Path(__file__).resolve().parents[2] / "tools" / "qelcppterminatehandler_tools"
NAME = PACKAGE.name

# Bottom to top. Layers on one row are siblings: neither imports the other.
LAYERS: List[Tuple[str, ...]] = [
    ("", ),  # the package's own modules: its version, the failures, the sample fleet
    ("report", ),
    ("symbolize", ),
    ("signing", ),
    ("triage", "history"),
    ("collector", ),
    ("cli", ),
]
RANK: Dict[str, int] = {layer: rank for rank, row in enumerate(LAYERS) for layer in row}


def layer_of(module: str) -> str:
    """The subpackage of a dotted name inside the package ("" for its own modules)."""
    parts = module.split(".")
    return parts[1] if len(parts) > 2 else ""


def module_name(path: Path) -> str:
    relative = path.relative_to(PACKAGE.parent).with_suffix("")
    parts = list(relative.parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def imported(path: Path) -> Iterator[Tuple[int, str]]:
    """Each module of the package that path imports, with its line."""
    this = module_name(path)
    package = this if path.name == "__init__.py" else this.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module or ""
            if target == NAME or target.startswith(NAME + "."):
                for alias in node.names:
                    as_module = f"{target}.{alias.name}"
                    yield node.lineno, as_module if (PACKAGE.parent / as_module.replace(".", "/")).exists() or \
                        (PACKAGE.parent / (as_module.replace(".", "/") + ".py")).exists() else target
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == NAME or alias.name.startswith(NAME + "."):
                    yield node.lineno, alias.name


def edges() -> Iterator[Tuple[str, int, str, str]]:
    for path in sorted(PACKAGE.rglob("*.py")):
        source = path.parent.name if path.parent != PACKAGE else ""
        for line, target in imported(path):
            yield f"{path.relative_to(PACKAGE)}:{line}", line, source, layer_of(target)


def test_every_subpackage_has_a_layer():
    subpackages = {p.name for p in PACKAGE.iterdir() if (p / "__init__.py").exists()}
    assert subpackages == set(RANK) - {""}


def test_imports_point_down_only():
    wrong = [f"{where}: {source or 'package'} imports {target or 'package'}"
             for where, _, source, target in edges()
             if source != target and RANK[target] >= RANK[source]]
    assert wrong == []


# What a statement starts with, as the store's modules write them.
STATEMENT = re.compile(r"\s*(SELECT|INSERT|UPDATE|DELETE|CREATE|ALTER|WITH|PRAGMA|BEGIN|COMMIT|ROLLBACK|SET)\s")
# The adapter's own classes and questions: which database a store is is its business.
STORE_KINDS = {"is_postgres", "PostgresStore", "SqliteStore"}


def speaking_sql(path: Path) -> Iterator[str]:
    """Each statement and each question of the database's kind in path, with its line."""
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) and STATEMENT.match(node.value):
            yield f"{node.lineno}: {node.value.split()[0]} ..."
        elif isinstance(node, ast.Name) and node.id in STORE_KINDS:
            yield f"{node.lineno}: {node.id}"
        elif isinstance(node, ast.Attribute) and node.attr in STORE_KINDS:
            yield f"{node.lineno}: {node.attr}"


def test_only_the_history_speaks_sql():
    """The history's modules hold every statement and know which database
    a store is; the layers above call their functions."""
    found = [f"{path.relative_to(PACKAGE)}:{where}" for path in sorted(PACKAGE.rglob("*.py"))
             if path.relative_to(PACKAGE).parts[0] != "history" for where in speaking_sql(path)]
    assert found == []
