"""A headless Chromium with no internet access, shared by the browser tests."""
import contextlib
import os
import shutil
import socket
import tempfile

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

needs_chromium = pytest.mark.peer(os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER),
                                 "chromium and chromium-driver are not installed")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def chromium(env=None):
    profile = tempfile.mkdtemp(prefix="lumo-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=1280,900",
                 # No internet: every name fails to resolve; local servers are reached by address.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]:
        opts.add_argument(flag)
    service = Service(CHROMEDRIVER, port=free_port(), env={**os.environ, **(env or {})})
    b = webdriver.Chrome(service=service, options=opts)
    b.set_page_load_timeout(30)
    try:
        yield b
    finally:
        b.quit()
        shutil.rmtree(profile, ignore_errors=True)
