"""`vorpel --report run.html`: one self-contained page, its structure parsed, and rendered by a real
browser (Debian's chromium, headless) to a screenshot and a PDF without a request leaving the file."""
import json
import shutil
import subprocess
from html.parser import HTMLParser

import pytest

from conftest import BUNDLED

SECTIONS = ["warnings", "run", "free-energies", "targets", "melting", "pmf", "health", "text-report"]


class Page(HTMLParser):
    """The section ids in order, every tag, and every attribute that could name another resource."""

    def __init__(self):
        super().__init__()
        self.sections, self.tags, self.references = [], [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == "section":
            self.sections.append(attrs.get("id"))
        for name in ("src", "href", "xlink:href", "data", "action", "poster"):
            if name in attrs:
                self.references.append(attrs[name])


@pytest.fixture(scope="module")
def report(cli, tmp_path_factory):
    folder = tmp_path_factory.mktemp("html")
    path = folder / "run.html"
    run = subprocess.run([cli, "--data", str(BUNDLED), "--state-bins", "36", "--state-range", "-180:180",
                          "--target-temperature", "300.07626377630896:800:50", "--bootstrap", "3",
                          "--report", str(path), "--output", str(folder / "report.txt")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return path


def test_report_is_one_page_with_every_section_and_nothing_outside(report):
    text = report.read_text(encoding="utf-8")
    page = Page()
    page.feed(text)
    assert page.sections == SECTIONS  # the warnings first
    assert "script" not in page.tags
    assert page.references == []
    assert "@import" not in text and "url(http" not in text
    for reference in text.split("url(")[1:]:
        assert reference.startswith("#"), reference[:40]  # only the page's own patterns
    assert page.tags.count("svg") >= 5  # the figures, inline
    assert '<meta name="viewport" content="width=device-width, initial-scale=1">' in text
    assert "@media print" in text
    # What it reports, with the command that made it.
    assert "vorpel --data " in text and "--report " in text
    assert "Heat-capacity peak" in text
    # The range's largest C_v lies at its first target: a location with no error and no width.
    melting = text[text.index('id="melting"'):text.index('id="pmf"')]
    row = melting[melting.rindex("<tr>"):]
    assert "at an end of the range" in row and "300.076</td>" in row
    assert row.count("\u00b1") == 1  # the height's error alone
    # The first target is temperature 1: f - f_1 = 0 exactly, with no rounding noise as its error.
    targets = text[text.index('id="targets"'):text.index('id="melting"')]
    first = targets[targets.index("<tr><td>"):]
    assert first.split("</tr>")[0].split("<td>")[6] == "0</td>"
    # With --bootstrap the table gives the bootstrap's errors too, as the figures beside it draw them.
    assert "<th>bootstrap d&lt;U&gt;</th>" in targets and first.split("</tr>")[0].count("<td>") == 11


def chromium_or_skip():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        pytest.skip("chromium is not installed (Debian: apt-get install chromium): the browser check is skipped")
    return browser


def browse(browser, page, folder, *actions):
    """Runs headless chromium on a file with network names unresolvable and its own background traffic
    off; returns its standard output and the URLs that the page itself asked for."""
    net_log = folder / "net.json"
    command = [browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={folder / 'profile'}",
               f"--log-net-log={net_log}", *actions, page.as_uri()]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    log = json.loads(net_log.read_text())
    start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"]
    # The browser's own requests have no origin; the page's have its (file) origin, "null".
    asked = [event["params"]["url"] for event in log["events"]
             if event["type"] == start_job and event.get("params", {}).get("initiator") not in (None, "not an origin")]
    return run.stdout, asked


def test_chromium_renders_the_report_and_fetches_nothing(report, tmp_path):
    browser = chromium_or_skip()
    # The control: a page that does refer outside is seen doing so.
    control = tmp_path / "control.html"
    control.write_text('<!DOCTYPE html><html><body><img src="http://example.invalid/a.png"></body></html>')
    _, asked = browse(browser, control, tmp_path / "control", "--dump-dom")
    assert asked == ["http://example.invalid/a.png"]

    dom, asked = browse(browser, report, tmp_path / "dom", "--dump-dom")
    assert asked == []
    page = Page()
    page.feed(dom)
    assert page.sections == SECTIONS

    screenshot = tmp_path / "report.png"
    _, asked = browse(browser, report, tmp_path / "shot", f"--screenshot={screenshot}", "--window-size=420,2400")
    assert asked == []
    from PIL import Image  # python3-pil

    image = Image.open(screenshot).convert("RGB")
    assert image.size == (420, 2400)
    colours = image.getcolors(maxcolors=1 << 20)
    assert colours is not None and len(colours) > 50, "a blank or nearly blank page"

    pdf = tmp_path / "report.pdf"
    _, asked = browse(browser, report, tmp_path / "pdf", f"--print-to-pdf={pdf}", "--no-pdf-header-footer")
    assert asked == []
    content = pdf.read_bytes()
    assert content.startswith(b"%PDF") and len(content) > 20000
    assert content.count(b"/Type /Page") - content.count(b"/Type /Pages") >= 3  # several printed pages
