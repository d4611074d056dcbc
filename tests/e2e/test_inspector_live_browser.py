"""The inspector's newer tools in a real headless Chromium: bodies drawn by kind, the list that
follows the front live with its filter, replay from the detail view, and a page of another
origin that tries to start a replay. Screenshots land beside the other inspector ones."""
import json

import pytest
import requests
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from browser_support import chromium, needs_chromium
from browser_page import list_lines, open_item, open_page, shot, view_text, wait_text
from driver_support import backend, inspector_port_base, start_driver  # noqa: F401 (fixture)

EN_DASH = "\u2013"

pytestmark = needs_chromium


@pytest.fixture(scope="module")
def browser():
    with chromium() as b:
        yield b


@pytest.fixture
def lumo(backend):
    d = start_driver("--backend", backend.address, "--first-port", str(inspector_port_base() + 1), "--no-colors")
    yield d
    d.stop()


def body_block(b, which):
    return b.find_element(By.CSS_SELECTOR, f"body-view.{which}-body")


def back_to_list(b, count):
    b.find_element(By.CSS_SELECTOR, "md-toolbar .md-button").click()  # "Запросы"
    WebDriverWait(b, 10).until(lambda _: len(list_lines(b)) == count)


def hex_line(offset, chunk):
    """One line of a hex dump, written from the layout the page promises: offset, 16 bytes in
    hex in two groups of 8, the printable ones between bars."""
    cells = [f"{x:02x}" for x in chunk] + ["  "] * (16 - len(chunk))
    text = "".join(chr(x) if 0x20 <= x < 0x7f else "." for x in chunk)
    return f"{offset:08x}  {' '.join(cells[:8])}  {' '.join(cells[8:])}  |{text}|"


def test_bodies_are_drawn_by_kind_and_never_run(browser, lumo):
    b, front = browser, lumo.front
    doc = {"user": {"name": "<img src=x onerror=window.__pwned=1>", "tags": ["a", "b"]}, "n": 1}
    requests.post(front + "/echo?page=2&q=a+b", json=doc, timeout=10)
    requests.post(front + "/form", data={"name": "Алиса & Bob", "note": "<script>window.__pwned=2</script>"},
                  timeout=10)
    binary = bytes(range(0, 40)) + b"\xff\xfe<b>"
    requests.post(front + "/upload", data=binary, headers={"Content-Type": "application/x-thing"}, timeout=10)
    requests.post(front + "/echo", data="<i>plain</i>\nsecond line", headers={"Content-Type": "text/plain"},
                  timeout=10)

    open_page(b, lumo.inspector + "/")
    WebDriverWait(b, 15).until(lambda _: len(list_lines(b)) == 4)

    open_item(b, 0)
    wait_text(b, "Request Body")
    assert "Длительность: " in view_text(b)
    query = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
             for tr in b.find_elements(By.CSS_SELECTOR, "table.query tr")]
    assert query == [["page", "2"], ["q", "a b"]]
    # Pretty JSON as Python's own encoder writes it with an indent of two.
    pretty = json.dumps(doc, indent=2, ensure_ascii=False)
    WebDriverWait(b, 10).until(lambda _: body_block(b, "request").text == pretty)
    assert body_block(b, "response").text == pretty
    shot(b, "11-json-body.png")
    back_to_list(b, 4)

    open_item(b, 1)
    wait_text(b, "Request Body")
    fields = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
              for tr in body_block(b, "request").find_elements(By.TAG_NAME, "tr")]
    assert fields == [["name", "Алиса & Bob"], ["note", "<script>window.__pwned=2</script>"]]
    shot(b, "12-form-body.png")
    back_to_list(b, 4)

    open_item(b, 2)
    wait_text(b, "Двоичные данные")
    block = body_block(b, "request")
    assert block.find_element(By.CSS_SELECTOR, "p").text == f"Двоичные данные, {len(binary)} байт"
    dump = block.find_element(By.CSS_SELECTOR, "pre.hex").text
    assert dump.split("\n") == [hex_line(o, binary[o:o + 16]) for o in range(0, len(binary), 16)]
    shot(b, "13-binary-body.png")
    back_to_list(b, 4)

    open_item(b, 3)
    wait_text(b, "Request Body")
    assert body_block(b, "request").text == "<i>plain</i>\nsecond line"

    # Visitor text was shown, never made into elements or run.
    assert b.execute_script("return window.__pwned === undefined")
    assert b.find_elements(By.CSS_SELECTOR, "md-content img, md-content script, md-content i") == []


def test_list_follows_the_front_and_filters(browser, lumo):
    b, front = browser, lumo.front
    open_page(b, lumo.inspector + "/")
    wait_text(b, "Пока нет ни одного запроса.")
    requests.get(front + "/alpha", timeout=10)
    wait_text(b, f"GET /alpha {EN_DASH} 200 OK")
    requests.post(front + "/beta", data=b"x", timeout=10)
    requests.get(front + "/crash", timeout=10)
    requests.get(front + "/notmodified", timeout=10)
    WebDriverWait(b, 15).until(lambda _: len(list_lines(b)) == 4)
    assert [line for line, _ in list_lines(b)] == [
        f"GET /alpha {EN_DASH} 200 OK", f"POST /beta {EN_DASH} 200 OK",
        f"GET /crash {EN_DASH} 500 Internal Server Error", f"GET /notmodified {EN_DASH} 304 Not Modified"]
    shot(b, "14-live-list.png")

    box = b.find_element(By.CSS_SELECTOR, "input.filter")
    for text, want in [("post", ["/beta"]), ("5", ["/crash"]), ("30", ["/notmodified"]), ("ALPHA", ["/alpha"]),
                       ("get 200", ["/alpha"]), ("nothing", [])]:
        box.clear()
        box.send_keys(text)
        WebDriverWait(b, 10).until(
            lambda _: [line.split(" ")[1] for line, _ in list_lines(b)] == want, f"filter {text!r}")
    assert "Нет запросов, подходящих под фильтр." in view_text(b)
    box.clear()
    box.send_keys("get")
    # The filter holds while new requests arrive.
    requests.get(front + "/gamma", timeout=10)
    requests.post(front + "/delta", data=b"y", timeout=10)
    WebDriverWait(b, 15).until(lambda _: [line.split(" ")[1] for line, _ in list_lines(b)] ==
                               ["/alpha", "/crash", "/notmodified", "/gamma"])
    shot(b, "15-filter.png")
    requests.delete(lumo.inspector + "/v1/history", timeout=10)
    wait_text(b, "Пока нет ни одного запроса.")


def test_replay_with_an_edited_header_reaches_the_service(browser, backend, lumo):
    b, front = browser, lumo.front
    requests.post(front + "/echo", data=b'{"k":"v"}', headers={"Content-Type": "application/json", "X-Who": "visitor"},
                  timeout=10)
    open_page(b, lumo.inspector + "/")
    WebDriverWait(b, 15).until(lambda _: len(list_lines(b)) == 1)
    (original,) = requests.get(lumo.inspector + "/v1/history", timeout=10).json()
    open_item(b, 0)
    wait_text(b, "Повторить")

    b.find_element(By.CSS_SELECTOR, ".replay-edit").click()
    headers = b.find_element(By.CSS_SELECTOR, ".replay-form textarea[name=headers]")
    edited = headers.get_attribute("value").replace("X-Who: visitor", "X-Who: edited in the page")
    headers.clear()
    headers.send_keys(edited)
    shot(b, "16-replay-form.png")
    seen_before = len(backend.seen)
    b.find_element(By.CSS_SELECTOR, ".replay-submit").click()
    wait_text(b, "Повтор запроса #" + original["id"])
    path, got = backend.seen[seen_before]
    assert path == "/echo" and got["x-who"] == "edited in the page"
    assert backend.bodies[-1] == ("POST", "/echo", b'{"k":"v"}')
    shot(b, "17-replayed.png")

    back_to_list(b, 2)
    entries = requests.get(lumo.inspector + "/v1/history", timeout=10).json()
    assert [e["replay_of"] for e in entries] == ["", original["id"]]
    assert entries[1]["request"]["headers"]["X-Who"] == ["edited in the page"]

    # A header line the page cannot read is said so, and nothing is sent.
    open_item(b, 0)
    wait_text(b, "Повторить")
    b.find_element(By.CSS_SELECTOR, ".replay-edit").click()
    headers = b.find_element(By.CSS_SELECTOR, ".replay-form textarea[name=headers]")
    headers.send_keys("\nno colon here")
    b.find_element(By.CSS_SELECTOR, ".replay-submit").click()
    wait_text(b, "нужно «Имя: значение»")
    assert len(requests.get(lumo.inspector + "/v1/history", timeout=10).json()) == 2


ATTACK_PAGE = """<!DOCTYPE html><html><body>
<form id="f" method="POST" enctype="text/plain" target="sink" action="{replay}">
<input name='{{"method":"DELETE","x":"' value='"}}'></form>
<iframe name="sink"></iframe>
<script>
window.results = {{}};
function settle(name, p) {{
  return p.then(r => {{ window.results[name] = 'answered ' + r.status + ' ' + r.type; }},
                e => {{ window.results[name] = 'failed'; }});
}}
Promise.all([
  settle('json-with-marker', fetch('{replay}', {{method: 'POST', body: '{{}}',
      headers: {{'Content-Type': 'application/json', 'X-Lumo-Inspector': '1'}}}})),
  settle('no-cors-text', fetch('{replay}', {{method: 'POST', mode: 'no-cors', body: '{{}}',
      headers: {{'Content-Type': 'text/plain'}}}})),
  settle('no-cors-json', fetch('{replay}', {{method: 'POST', mode: 'no-cors', body: '{{}}',
      headers: {{'Content-Type': 'application/json'}}}})),
]).then(() => {{
  document.getElementById('f').submit();
  window.done = true;
}});
</script></body></html>"""


def test_a_page_of_another_origin_cannot_replay(browser, backend, lumo):
    b = browser
    requests.post(lumo.front + "/echo", data=b"original", timeout=10)
    (entry,) = requests.get(lumo.inspector + "/v1/history", timeout=10).json()
    replay_url = f"{lumo.inspector}/v1/history/{entry['id']}/replay"
    backend.page = ATTACK_PAGE.format(replay=replay_url).encode()
    bodies_before = list(backend.bodies)

    open_page(b, f"http://{backend.address}/page")  # another origin: another port
    WebDriverWait(b, 20).until(lambda _: b.execute_script("return window.done === true"))
    results = b.execute_script("return window.results")
    # The script's own request needs the inspector's permission, which it never gives; the
    # others go out without the marker, or with a type the route refuses.
    assert results["json-with-marker"] == "failed"
    assert results["no-cors-text"] == "answered 0 opaque"
    assert results["no-cors-json"] == "answered 0 opaque"
    # The form's answer lands in the frame; wait until the inspector has answered it.
    WebDriverWait(b, 10).until(lambda _: b.execute_script(
        "try { return frames['sink'].location.href !== 'about:blank'; } catch (e) { return true; }"))
    assert requests.get(lumo.inspector + "/v1/history", timeout=10).json() == [entry]
    assert backend.bodies == bodies_before


def test_status_view_counters_move(browser, lumo):
    b, front = browser, lumo.front
    open_page(b, lumo.inspector + "/#!/status")
    wait_text(b, "Requests")
    figure = lambda cls: b.find_element(By.CSS_SELECTOR, "td." + cls).text
    assert figure("requests-total") == "0"
    assert figure("tunnel-connected") == "нет"
    assert figure("p50") == EN_DASH
    requests.post(front + "/echo", data=b"z" * 300, timeout=10)
    for _ in range(3):
        requests.get(front + "/hello", timeout=10)
    # The view reads the figures again by itself.
    WebDriverWait(b, 15).until(lambda _: figure("requests-total") == "4")
    assert figure("bytes-in") == "300 байт"
    assert figure("rate-1m") == f"{4 / 60:.2f} в секунду"
    assert figure("p50") != EN_DASH
    shot(b, "18-status.png")
