"""The README's and the guide's Python blocks run as written.

A page's blocks run in order in one namespace, as a reader would paste them.
A block right after the line `<!-- not run: why -->` is only shown (it needs a
batch system, certificates or hours).
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
BLOCK = re.compile(r"(<!-- not run: [^>]*-->\n)?```python\n(.*?)```", re.DOTALL)


def runnable_blocks(page: Path) -> list[str]:
    return [code for skip, code in BLOCK.findall(page.read_text()) if not skip]


@pytest.mark.parametrize("page", [p for p in PAGES if runnable_blocks(p)], ids=lambda p: p.name)
def test_python_blocks_run(page: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.chdir(tmp_path)  # blocks that save files write them here
    namespace = {"__name__": "__main__"}
    for number, code in enumerate(runnable_blocks(page)):
        exec(compile(code, f"{page.name}, block {number}", "exec"), namespace)
