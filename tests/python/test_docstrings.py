"""Every example in the package's docstrings runs and prints what it shows."""

import doctest
import importlib
import pkgutil

import pytest

import velmar_core

MODULES = sorted(
    info.name for info in pkgutil.walk_packages(velmar_core.__path__, "velmar_core.") if not info.name.endswith("_core")
)


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    failures, _ = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert failures == 0, f"{failures} docstring example(s) in {name} failed"


def test_every_public_function_has_an_example():
    for name in velmar_core.__all__:
        obj = getattr(velmar_core, name)
        if callable(obj) and not isinstance(obj, type):
            assert ">>> " in (obj.__doc__ or ""), f"{name} has no example"
