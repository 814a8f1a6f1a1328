"""The HTML report, opened in a real headless Chromium: it loads without a console message
(its policy forbids any load from elsewhere, so a network access would show as one), draws one
node per receipt, marks the changed receipt, escapes receipt text, and shows the reuse
decision with its threshold. A screenshot of each layout is left in build/report/."""

import json
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, child_env, receipts, reseal
from lineage_store import MARKUP, TAMPERED, make_store

import quillmere as qm
from quillmere import _report

CHROMIUM = shutil.which("chromium")
SHOTS = ROOT / "build" / "report"
needs_chromium = pytest.mark.skipif(CHROMIUM is None, reason="needs chromium (scripts/install-deps.sh)")


def open_in_chromium(page, screenshot):
    """(DOM after load, console lines) of the page, with a screenshot written."""
    done = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--enable-logging=stderr", "--v=0",
         "--dump-dom", f"--screenshot={screenshot}", "--window-size=1400,1000", page.as_uri()],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout, [line for line in done.stderr.splitlines() if ":CONSOLE" in line]


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    path = tmp_path_factory.mktemp("report") / "store"
    make_store(path)
    return path


@needs_chromium
@pytest.mark.parametrize("layout", ["dot", "embedded"])
def test_report_in_chromium(store, tmp_path, layout):
    if layout == "dot" and shutil.which("dot") is None:
        pytest.skip("needs graphviz dot")
    page = tmp_path / "report.html"
    extra = ["--no-dot"] if layout == "embedded" else []
    done = subprocess.run([sys.executable, "-m", "quillmere", "report", "--store", str(store), "-o", str(page),
                           *extra], capture_output=True, text=True, env=child_env(), timeout=120)
    assert done.returncode == 1 and "(5 receipts)" in done.stderr  # one receipt fails, as with dag
    SHOTS.mkdir(parents=True, exist_ok=True)
    shot = SHOTS / f"report-{layout}.png"
    shot.unlink(missing_ok=True)
    dom, console = open_in_chromium(page, shot)
    assert console == []
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10_000
    assert f"graph: {'Graphviz dot' if layout == 'dot' else 'embedded layout'}" in dom
    assert dom.count('class="node receipt') == 5
    assert dom.count('class="node receipt invalid"') == 1 and f'id="node-{TAMPERED}"' in dom
    # receipt text arrives as text: the only markup is the page's own
    assert "<script" not in dom and "alert(1)" in dom
    assert "<td>0.93</td><td>0.025</td><td>0.8</td>" in dom  # J, c_id / (alpha * c_comp), alpha


@needs_chromium
def test_console_capture_sees_a_faulty_page(tmp_path):
    page = tmp_path / "faulty.html"
    page.write_text(_report.render([]).replace("</body>", '<img src="https://example.com/x.png"></body>'))
    _, console = open_in_chromium(page, tmp_path / "faulty.png")
    assert len(console) == 1 and "Content Security Policy" in console[0]


def test_links_in_a_cycle_are_drawn_without_hanging():
    first = qm.record_work("a", {})
    document = json.loads(first.to_json())
    second = reseal(dict(document, rid="11111111-2222-4333-8444-555555555555", links=[document["rid"]]))
    looped = reseal(dict(document, links=[second.get_rid()]))
    rows = _report.rows_of([looped, second])
    svg = _report.embedded_svg(rows)
    assert svg.count('class="node receipt') == 2 and svg.count('class="edge"') == 2


@pytest.mark.parametrize("given, shown", [
    ("postgresql://alice:s3cret@db.example:5432/q", "postgresql://alice:***@db.example:5432/q"),
    ("postgresql://db/q?user=a&password=s3cret&sslmode=require", "postgresql://db/q?user=a&password=***&sslmode=require"),
    ("sqlite:///tmp/x.db", "sqlite:///tmp/x.db"),
])
def test_store_location_is_shown_without_its_password(given, shown):
    assert _report.redact(given) == shown
    assert "s3cret" not in _report.render([], store=given)


def test_report_refuses_a_missing_store(tmp_path):
    done = subprocess.run([sys.executable, "-m", "quillmere", "report", "--store", str(tmp_path / "none"),
                           "-o", str(tmp_path / "r.html")], capture_output=True, text=True, env=child_env())
    assert done.returncode == 2 and not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("costs, threshold", [
    ({"c_id": 10, "alpha": 0.5, "c_comp": 100}, 0.2),
    ({"c_id": 10, "alpha": 0, "c_comp": 100}, None),  # reuse never pays: no threshold
    ({"c_id": 10, "alpha": 1e-200, "c_comp": 1e-200}, None),  # the product underflows to 0
    ({"alpha": 0.5, "c_comp": 100}, None),
])
def test_reuse_threshold_of_a_stored_decision(costs, threshold):
    assert _report._reuse({"justification": {"decision": "reuse", **costs}})["threshold"] == threshold
