"""Sphinx configuration: the guide in Markdown (MyST), the API from the docstrings."""

import velmar_core

project = "velmar_core"
author = "The velmar_core developers"
release = velmar_core.__version__
extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
napoleon_google_docstring = True
napoleon_numpy_docstring = True
autodoc_member_order = "bysource"
autodoc_typehints = "description"
html_theme = "alabaster"


def _escape_bars(app, what, name, obj, options, lines):
    """The docstrings are plain text with bra-ket notation (|psi>, |c|), where
    reStructuredText would read a bar as a substitution; doctest lines stay
    as written."""
    for i, line in enumerate(lines):
        if not line.lstrip().startswith((">>>", "...")):
            lines[i] = line.replace("|", "\\|")


def setup(app):
    app.connect("autodoc-process-docstring", _escape_bars)
