"""The README's Python examples are the code that runs."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_first_example_is_the_quickstart_script():
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"\*\*A first example\*\*.*?```python\n(.*?)```", readme, flags=re.S).group(1)
    script = (ROOT / "examples" / "python" / "quickstart.py").read_text()
    code = script.split('"""', 2)[2].lstrip("\n")
    assert block == code
