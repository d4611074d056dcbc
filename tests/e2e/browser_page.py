"""What the browser tests do on the inspector's pages: open them, wait for a text, read the
request list and the toolbar."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from driver_support import ARTIFACTS


def open_page(b, url):
    # From a blank page, so that a driver on the port an earlier one used gets a real load
    # rather than a fragment change of the page still open.
    b.get("about:blank")
    b.get(url)


def wait_text(b, text, timeout=15):
    WebDriverWait(b, timeout).until(lambda _: text in b.find_element(By.TAG_NAME, "body").text,
                                    f"{text!r} never showed")


def view_text(b):
    return b.find_element(By.CSS_SELECTOR, "md-content").text


def shot(b, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    b.save_screenshot(str(ARTIFACTS / name))


def click_button(b, label):
    for el in b.find_elements(By.CSS_SELECTOR, "md-toolbar .md-button"):
        if el.text.strip().endswith(label):
            el.click()
            return
    raise AssertionError(f"no button {label!r}")


def list_lines(b):
    items = b.find_elements(By.CSS_SELECTOR, "md-list-item .md-list-item-text")
    return [(i.find_element(By.TAG_NAME, "h3").text, i.find_element(By.TAG_NAME, "p").text) for i in items]


def open_item(b, index):
    # The list item's whole area is a button laid over its text.
    b.find_elements(By.CSS_SELECTOR, "md-list-item")[index].find_element(By.TAG_NAME, "button").click()
