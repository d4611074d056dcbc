"""The inspector pages in a real headless Chromium with no internet access: what a person
sees in the request view and the settings view. Screenshots land in the build tree under
test-artifacts/inspector."""
import datetime
import math
import os
import re
import shutil
import time

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import chromium, needs_chromium
from browser_page import click_button, list_lines, open_item, open_page, shot, view_text, wait_text
from driver_support import ARTIFACTS, backend, inspector_port_base, start_driver  # noqa: F401 (fixture)

EN_DASH = "\u2013"
# A zone without daylight saving, away from UTC, so that the page's local time is visible.
BROWSER_TZ = "Asia/Yekaterinburg"
BROWSER_UTC_OFFSET = datetime.timedelta(hours=5)
STATUS = '{"connected":true,"address":"https://demo.lumo.example"}'

pytestmark = needs_chromium


@pytest.fixture(scope="module")
def browser():
    with chromium(env={"TZ": BROWSER_TZ}) as b:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        yield b


@pytest.fixture(scope="module")
def lumo(backend):
    d = start_driver("--backend", backend.address, "--basic-auth", "alice:secret", "--first-port",
                     str(inspector_port_base()), "--no-colors", "--status-json", STATUS)
    yield d
    d.stop()


def angular_ms(fraction_digits):
    # The page's date filter reads the fraction as a number and rounds it to milliseconds.
    return math.floor(float("0." + (fraction_digits or "0")) * 1000 + 0.5)


def local_time_text(create_time):
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z", create_time)
    t = datetime.datetime.fromisoformat(m.group(1)) + datetime.timedelta(milliseconds=angular_ms(m.group(2)))
    t += BROWSER_UTC_OFFSET
    return t.strftime("%d.%m.%Y, %H:%M:%S.") + f"{t.microsecond // 1000:03d}"


def test_request_view(browser, lumo):
    b, front, base = browser, lumo.front, lumo.inspector
    open_page(b, base + "/")
    wait_text(b, "Пока нет ни одного запроса.")
    assert b.current_url.endswith("/#!/home")
    WebDriverWait(b, 10).until(lambda _: b.execute_script("return document.fonts.status") == "loaded")
    loaded = b.execute_script(
        "return [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/\"/g, ''))")
    assert "JetBrains Mono" in loaded and "Material Icons" in loaded
    toolbar = b.find_element(By.CSS_SELECTOR, "md-toolbar").text
    assert "Запросы" in toolbar and "Настройки" in toolbar
    link = b.find_element(By.CSS_SELECTOR, ".tunnel-status a")
    assert link.text == "https://demo.lumo.example"
    shot(b, "01-empty.png")

    fetches = "return performance.getEntriesByType('resource').filter(e => e.name.endsWith('/v1/history')).length"
    fetched_on_entry = b.execute_script(fetches)
    assert fetched_on_entry >= 1
    auth = ("alice", "secret")
    requests.get(front + "/hello", auth=auth, timeout=10)
    requests.get(front + "/private", timeout=10)  # refused: 401
    requests.get(front + f"/big?n={2 * 1024 * 1024}", auth=auth, timeout=30)
    requests.get(front + "/notmodified", auth=auth, timeout=10)
    entries = requests.get(base + "/v1/history", timeout=10).json()
    assert len(entries) == 4

    # Live: the four requests show while the page stays open, with no new read of the history.
    wait_text(b, "/notmodified")
    assert b.execute_script(fetches) == fetched_on_entry
    click_button(b, "Настройки")
    wait_text(b, "Регион: ru")
    click_button(b, "Запросы")
    wait_text(b, "/notmodified")
    assert b.execute_script(fetches) == fetched_on_entry + 1
    expected = [(f"GET /hello {EN_DASH} 200 OK", "#" + entries[0]["id"]),
                (f"GET /private {EN_DASH} 401 Unauthorized", "#" + entries[1]["id"]),
                (f"GET /big {EN_DASH} 200 OK", "#" + entries[2]["id"]),
                (f"GET /notmodified {EN_DASH} 304 Not Modified", "#" + entries[3]["id"])]
    assert list_lines(b) == expected
    grey = b.find_element(By.CSS_SELECTOR, "md-list-item p").value_of_css_property("color")
    assert grey in ("rgba(128, 128, 128, 1)", "rgb(128, 128, 128)")
    shot(b, "02-list.png")

    # The title link enters the view again and shows what came since.
    requests.get(front + "/later", auth=auth, timeout=10)
    b.find_element(By.CSS_SELECTOR, "a.title").click()
    wait_text(b, f"GET /later {EN_DASH} 200 OK")
    assert len(list_lines(b)) == 5

    open_item(b, 0)
    wait_text(b, "Request Headers")
    detail = view_text(b)
    first = entries[0]
    assert detail.startswith(f"GET /hello {EN_DASH} 200 OK\n#{first['id']} {local_time_text(first['create_time'])}")
    rows = {r.find_elements(By.TAG_NAME, "td")[0].text: r.find_elements(By.TAG_NAME, "td")[1].text
            for r in b.find_elements(By.CSS_SELECTOR, "table.fixed tr")}
    assert rows["X-Request-Id"] == first["id"]
    assert rows["Authorization"].startswith("Basic ")
    table = b.find_element(By.CSS_SELECTOR, "table.fixed")
    name_cell = table.find_element(By.CSS_SELECTOR, "td.name")
    assert abs(name_cell.size["width"] / table.size["width"] - 0.2) < 0.03
    response_rows = [r.text for r in b.find_elements(By.CSS_SELECTOR, "table.headers:not(.fixed) tr")]
    assert "X-Multi one two" in response_rows
    assert b.find_element(By.CSS_SELECTOR, "pre").text == "hello </hello> & bye"
    assert "Response Body" in detail
    shot(b, "03-detail.png")

    click_button(b, "Запросы")  # back from the detail to the list, without a reload
    WebDriverWait(b, 10).until(lambda _: len(list_lines(b)) == 5)

    open_item(b, 2)
    wait_text(b, "Response Body")
    assert b.find_element(By.CSS_SELECTOR, "pre").text == "<skipped>"
    click_button(b, "Запросы")
    WebDriverWait(b, 10).until(lambda _: len(list_lines(b)) == 5)
    open_item(b, 3)
    wait_text(b, "Response Body")
    assert b.find_elements(By.CSS_SELECTOR, "pre") == []
    assert view_text(b).rstrip().endswith("Response Body")

    b.find_element(By.CSS_SELECTOR, "button[aria-label='delete']").click()
    wait_text(b, "Пока нет ни одного запроса.")
    assert requests.get(base + "/v1/history", timeout=10).text == "[]"
    requests.get(front + "/after", auth=auth, timeout=10)
    b.refresh()
    wait_text(b, f"GET /after {EN_DASH} 200 OK")
    assert len(list_lines(b)) == 1
    shot(b, "04-after-delete.png")

    resources = b.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    assert resources and all(r.startswith(base + "/") for r in resources), resources


def test_settings_view(browser, lumo):
    b = browser
    open_page(b, lumo.inspector + "/#!/settings")
    wait_text(b, "Регион: ru")
    text = view_text(b)
    assert text.split("\n") == [
        "Tunnel", "Регион: ru",
        "Request Headers", EN_DASH,
        "Response Headers", EN_DASH,
        "Basic Auth Users", "alice",
        "Auth Keys", EN_DASH,
        "CIDR whitelist", EN_DASH,
        "CIDR blacklist", EN_DASH,
        "File Server", EN_DASH,
        "Rate Limit", EN_DASH,
    ]
    assert b.find_elements(By.CSS_SELECTOR, "button[aria-label='delete']") == []
    shot(b, "05-settings.png")
    b.get(lumo.inspector + "/#!/nowhere")
    WebDriverWait(b, 10).until(lambda _: b.current_url.endswith("/#!/home"))


def test_settings_view_with_values(browser, backend):
    d = start_driver("--backend", backend.address, "--location", "eu", "--request-header", "X-B:2",
                     "--request-header", "X-A:1", "--rate-limit", "20", "--first-port", str(inspector_port_base() + 2))
    try:
        b = browser
        open_page(b, d.inspector + "/#!/settings")
        wait_text(b, "Регион: eu")
        lines = view_text(b).split("\n")
        assert lines[lines.index("Request Headers") + 1:lines.index("Response Headers")] == ["X-A: 1", "X-B: 2"]
        assert [li.text for li in b.find_elements(By.CSS_SELECTOR, "section li")] == ["X-A: 1", "X-B: 2"]
        assert lines[-2:] == ["Rate Limit", "20 запросов в секунду"]
    finally:
        d.stop()


def test_settings_view_tells_empty_lists_from_absent_ones(browser, backend):
    settings = ('{"request_headers":{},"response_headers":null,"basic_auth_users":[],"auth_keys":null,'
                '"cidr_allow":[],"cidr_deny":null,"file_server_dir":"","verify_webhook_provider":"",'
                '"rate_limit_value":0,"tunnel_address":"","tunnel_location":""}')
    d = start_driver("--backend", backend.address, "--settings-json", settings,
                     "--first-port", str(inspector_port_base() + 3))
    try:
        b = browser
        open_page(b, d.inspector + "/#!/settings")
        wait_text(b, "Rate Limit")
        WebDriverWait(b, 10).until(lambda _: view_text(b).count(EN_DASH) == 5)
        assert view_text(b).split("\n") == [
            "Tunnel", "Регион:",
            "Request Headers",
            "Response Headers", EN_DASH,
            "Basic Auth Users",
            "Auth Keys", EN_DASH,
            "CIDR whitelist",
            "CIDR blacklist", EN_DASH,
            "File Server", EN_DASH,
            "Rate Limit", EN_DASH,
        ]
    finally:
        d.stop()


def test_disconnected_tunnel_and_files_from_disk(browser, backend, tmp_path):
    pages = tmp_path / "static" / "lumoui"
    shutil.copytree(os.path.join(os.environ.get("LUMO_SOURCE_DIR", "."), "static", "lumoui"), pages)
    d = start_driver("--backend", backend.address, "--fs-ui", "--first-port", str(inspector_port_base() + 1),
                     cwd=tmp_path)
    try:
        b = browser
        open_page(b, d.inspector + "/")
        wait_text(b, "Нет подключения")
        home = pages / "partials" / "views" / "home.html"
        home.write_text(home.read_text(encoding="utf-8").replace("Пока нет ни одного запроса.", "Edited on disk."),
                        encoding="utf-8")
        b.refresh()
        wait_text(b, "Edited on disk.")
        shot(b, "06-fs-ui.png")
    finally:
        log = d.stop()
    assert "UI served from filesystem" in log
