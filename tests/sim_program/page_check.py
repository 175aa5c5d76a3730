"""What the browser tests read back from a page Chromium loaded (see in_browser.sh)."""
import html
import json
import re


def page_of(out, shot):
    """The page's own check (the JSON in its page-check element), once no console message
    appeared, the page's script raised nothing and the screenshot is a PNG."""
    log = open(f"{out}/browser.log", errors="replace").read()
    console = [l for l in log.splitlines() if ":CONSOLE" in l]
    assert not console, "console messages:\n" + "\n".join(console)
    dom = open(f"{out}/dom.html").read()
    m = re.search(r'<pre id="page-check">([^<]*)</pre>', dom)
    assert m and m.group(1), "the page's own check did not run"
    page = json.loads(html.unescape(m.group(1)))
    assert page["errors"] == [], page["errors"]
    png = open(f"{out}/{shot}", "rb").read(8)
    assert png == b"\x89PNG\r\n\x1a\n", "no screenshot"
    return page
