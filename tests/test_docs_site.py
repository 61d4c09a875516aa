"""The documentation site (mkdocs.yml, docs/): the Python examples of its
pages run and print what the pages show, the site builds under --strict
with pages made from the library itself, and a browser renders it with
every internal link pointing at a file of the site.

The build needs the docs requirements (docs/requirements.txt) and the
browser test Chromium; each part skips itself when they are missing."""

import contextlib
import html
import importlib.util
import io
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

import ostrel
from ostrel.cli import build_parser
from ostrel.diagnostics import KINDS

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
FENCE = re.compile(r"^```(?P<lang>[\w-]*)[ \t]*\n(?P<body>.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def code_blocks(page):
    """The top-level fenced blocks of a page, in order: (language, body,
    text between this block and the next one)."""
    text = (DOCS / page).read_text(encoding="utf-8")
    matches = list(FENCE.finditer(text))
    return [(m["lang"], m["body"], text[m.end():matches[i + 1].start() if i + 1 < len(matches) else len(text)])
            for i, m in enumerate(matches)]


def python_examples(page):
    """Each Python block with the output block that follows it directly
    (None when the page shows no output for it)."""
    blocks = code_blocks(page)
    examples = []
    for i, (lang, body, gap) in enumerate(blocks):
        if lang != "python":
            continue
        follows = blocks[i + 1] if i + 1 < len(blocks) else None
        shown = follows[1] if follows and follows[0] == "text" and not gap.strip() else None
        examples.append((body, shown))
    return examples


def run_examples(page):
    namespace = {"__name__": "__docs__"}
    examples = python_examples(page)
    assert examples, f"{page} has no Python examples"
    for number, (code, shown) in enumerate(examples, 1):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"{page}, example {number}", "exec"), namespace)
        assert out.getvalue() == (shown or ""), f"{page}, example {number} printed something else"
    return namespace


def test_getting_started_examples_print_what_the_page_shows(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_examples("getting-started.md")


def test_tutorial_catches_the_kfold_leak_and_passes_groupkfold(tmp_path, monkeypatch):
    for module in ("numpy", "pandas", "pyarrow", "sklearn", "matplotlib"):
        pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    ns = run_examples("tutorial.md")

    # What the text claims, beyond the printed lines (GroupKFold passing is
    # its example running through): KFold leaks a patient, and the leak
    # flatters the score, better than predicting the mean where the honest
    # split is worse.
    assert ns["leak"].code == "relation_boundary_violation" and ns["leak"].context["kind"] == "group"
    assert ns["leaky_rmse"] < ns["y"].std() < ns["honest_rmse"]
    assert (tmp_path / "folds.png").stat().st_size > 0

    # The command lines the tutorial shows, run on the files it wrote.
    sessions = [body for lang, body, _ in code_blocks("tutorial.md")
                if lang == "console" and body.startswith("$ ostrel ")]
    assert sessions
    for body in sessions:
        command, *shown = body.rstrip("\n").split("\n")
        proc = subprocess.run([sys.executable, "-m", "ostrel", *shlex.split(command)[2:]],
                              capture_output=True, text=True, cwd=tmp_path, timeout=300)
        assert proc.returncode == 0, proc.stderr
        assert (proc.stdout + proc.stderr).splitlines() == shown


# --- the built site ---------------------------------------------------------


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    for module in ("mkdocs", "material", "mkdocstrings", "mkdocstrings_handlers.python"):
        if importlib.util.find_spec(module.split(".")[0]) is None or importlib.util.find_spec(module) is None:
            pytest.skip(f"{module} is not installed (docs/requirements.txt)")
    out = tmp_path_factory.mktemp("site")
    env = {**os.environ, "NO_MKDOCS_2_WARNING": "1"}
    proc = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--config-file",
                           str(ROOT / "mkdocs.yml"), "--site-dir", str(out)],
                          capture_output=True, text=True, cwd=out.parent, env=env, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return out


def _text(html_page):
    """A page's text, without its tags."""
    return html.unescape(re.sub(r"<[^>]+>", "", html_page))


@pytest.mark.parametrize("kind", KINDS)
def test_reference_page_shows_every_record_of_the_kind_as_the_library_describes_it(site, kind):
    page = (site / "documents" / kind / "index.html").read_text(encoding="utf-8")
    schema = ostrel.json_schema(kind)
    records = {schema["title"]: schema, **schema["definitions"]}
    del records["identifier"]
    for record, node in records.items():
        assert f'id="{record.lower()}"' in page, record
        forms = node["oneOf"]
        for obj, arr in zip(forms[::2], forms[1::2]):
            for field in obj["properties"]:
                assert f"<td><code>{field}</code></td>" in page, (record, field)
            # The positional form: the fields in order, the first minItems required.
            names = [name for name in obj["properties"] if name != "$schema"]
            assert len(names) == len(arr["items"])
            order = "\n".join(f"<li><code>{name}</code> ({'required' if i < arr['minItems'] else 'optional'})</li>"
                              for i, name in enumerate(names))
            assert order in page, record
    # The identifier grammar, with the library's own message for a rejected id.
    assert schema["definitions"]["identifier"]["pattern"] in _text(page)
    doc = json.dumps({"rows": [{"observation_id": "patient 7", "sample_id": "s1"}]})
    with pytest.raises(ostrel.OstrelCompatibilityError) as caught:
        ostrel.validate_sample_relation_table_json(doc)
    assert str(caught.value) in _text(page)


@pytest.mark.parametrize("kind", KINDS)
def test_reference_page_lists_the_rules_of_the_kind_in_check_order(site, kind):
    from ostrel.diagnostics import rules

    page = (site / "documents" / kind / "index.html").read_text(encoding="utf-8")
    assert 'id="rules"' in page
    table = rules(kind)
    # Each rule's row: its position, name, exact template and error code, in check order.
    at = 0
    for position, rule in enumerate(table, 1):
        row = (f"<td>{position}</td>\n<td><code>{rule.name}</code></td>\n"
               f"<td><code>{html.escape(rule.message, quote=False)}</code></td>\n<td><code>{rule.code}</code>")
        found = page.find(row, at)
        assert found > at, (kind, rule.name)
        at = found
    # Grouped by record as the validator visits them: a heading per run.
    runs = [r.record for i, r in enumerate(table) if i == 0 or table[i - 1].record != r.record]
    headings = re.findall(r'<h3 id="rules-(\d+)">(.*?)<a class="headerlink"', page)
    assert [int(n) for n, _ in headings] == list(range(1, len(runs) + 1))
    assert [_text(h).split(". ", 1)[1].replace("`", "") for _, h in headings] == runs
    if not table:
        assert "has no rules of its own" in _text(page)


def test_command_line_page_shows_the_usage_of_every_command(site):
    page = _text((site / "cli" / "index.html").read_text(encoding="utf-8"))
    commands = [""]
    for action in build_parser()._actions:
        if isinstance(getattr(action, "choices", None), dict):
            for name, sub in action.choices.items():
                commands.append(name)
                commands += [f"{name} {inner}" for a in sub._actions
                             if isinstance(getattr(a, "choices", None), dict) for inner in a.choices]
    assert len(commands) > 10
    for command in commands:
        assert " ".join(["usage: ostrel", *command.split(), "[-h]"]) in page, command


class _Page(HTMLParser):
    """The h1 texts (without their permalinks), the link targets and the
    element ids of a page."""

    def __init__(self):
        super().__init__()
        self.h1, self.links, self.ids = [], [], set()
        self._in_h1 = self._in_permalink = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "h1":
            self._in_h1 = True
            self.h1.append("")
        elif tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])
            self._in_permalink = "headerlink" in (attrs.get("class") or "").split()

    def handle_endtag(self, tag):
        if tag == "h1":
            self._in_h1 = False
        elif tag == "a":
            self._in_permalink = False

    def handle_data(self, data):
        if self._in_h1 and not self._in_permalink:
            self.h1[-1] += data


def _render(page_file, profile):
    """The DOM of a page after headless Chromium has loaded it."""
    proc = subprocess.run(
        [shutil.which("chromium"), "--headless", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
         f"--user-data-dir={profile}", "--dump-dom", page_file.as_uri()],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("page, heading", [("index.html", "ostrel"),
                                           ("documents/folds/index.html", "Fold set (folds)")])
def test_browser_renders_pages_whose_internal_links_resolve(site, tmp_path, page, heading):
    if shutil.which("chromium") is None:
        pytest.skip("chromium is not installed")
    page_file = (site / page).resolve()
    dom = _Page()
    dom.feed(_render(page_file, tmp_path / "profile"))
    assert [h.strip() for h in dom.h1] == [heading]

    internal = [href for href in dom.links if not urlsplit(href).scheme and not href.startswith("//")]
    assert len(internal) > 10  # the navigation at least
    for href in internal:
        path, fragment = unquote(urlsplit(href).path), urlsplit(href).fragment
        target = (page_file.parent / path).resolve() if path else page_file
        if target.is_dir() or path.endswith("/"):
            target = target / "index.html"
        assert target.is_file() and site.resolve() in target.parents, href
        if fragment and target == page_file:
            assert fragment in dom.ids, href
