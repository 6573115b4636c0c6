"""Headless Chromium (Debian's chromium and chromium-driver, driven by python3-selenium) for
the tests and the benchmark of kel report's pages."""
import json
import shutil
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMEDRIVER = "/usr/bin/chromedriver"
CHROMIUM = "/usr/bin/chromium"


def open_browser(width=1400, height=2400):
    """A headless Chromium that logs the console and the network (both read by page_problems)."""
    assert shutil.which(CHROMIUM) and Path(CHROMEDRIVER).is_file(), \
        "chromium and chromium-driver are missing: run scripts/deps"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},{height}", "--hide-scrollbars"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def load(driver, page: Path, timeout=60.0) -> float:
    """Opens the page and waits until its script has drawn it; the seconds from the request to
    that moment."""
    start = time.perf_counter()
    driver.get(page.resolve().as_uri())
    while driver.execute_script("return document.body && document.body.dataset.ready") != "1":
        if time.perf_counter() - start > timeout:
            raise AssertionError(f"{page} was not drawn within {timeout} s")
        time.sleep(0.01)
    return time.perf_counter() - start


def console_errors(driver) -> list:
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def outside_requests(driver) -> list:
    """Every URL the page asked for that is not the page itself or inline data."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    urls += driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    return [u for u in urls if not u.startswith(("file://", "data:", "about:"))]
