"""The file server's folder listing in a real headless Chromium: hostile file names show as
text, and clicking each link fetches that very file and runs nothing."""
import html.parser
import os
import urllib.parse

import pytest
import requests
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import chromium, needs_chromium
from driver_support import inspector_port_base, start_driver

pytestmark = needs_chromium

HOSTILE = [
    b"javascript&colon;alert(document.domain)",
    b"javascript:alert(document.domain)",
    b"\"><img src=x onerror=alert(document.domain)>",
    b"it's & <b>bold<b>",
    b"a#b?c=%41 d",
    b"%2e%2e",
    b"\xff\xfe not utf-8",
]


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs = []

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.hrefs.append(dict(attrs)["href"])


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile")
    for i, name in enumerate(HOSTILE):
        with open(os.path.join(bytes(root), name), "wb") as f:
            f.write(f"file number {i}".encode())
    d = start_driver("--file-server", str(root), "--first-port", str(inspector_port_base()), "--no-colors")
    yield d
    d.stop()


def test_listing_links_are_the_names_percent_encoded(site):
    page = requests.get(site.front + "/", timeout=10)
    parser = Links()
    parser.feed(page.text)
    # Python's own encoder: everything but the unreserved set and "/" as %XX.
    assert sorted(parser.hrefs) == sorted(urllib.parse.quote(name, safe="/") for name in HOSTILE)


def test_clicking_each_hostile_name_fetches_that_file(site):
    with chromium() as b:
        listing = site.front + "/"
        for i, name in enumerate(HOSTILE):
            b.get("about:blank")
            b.get(listing)
            # The link a person would click: the one that reads as the name.
            shown = name.decode("utf-8", errors="replace")
            link = next(a for a in b.find_elements(By.TAG_NAME, "a") if a.text == shown)
            link.click()
            # A link that runs script opens an alert and stays on the listing.
            with pytest.raises(NoAlertPresentException):
                b.switch_to.alert.text
            WebDriverWait(b, 15).until(lambda _: b.current_url != listing, f"link {name!r} went nowhere")
            assert b.find_element(By.TAG_NAME, "body").text == f"file number {i}", name
            assert urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(b.current_url).path) == b"/" + name
