"""`korvane serve` as a real uvicorn process on a loopback port: the API over
HTTP, the token, Ctrl-C and SIGTERM ending it cleanly, a bounded load of
concurrent mixed requests, and the search page in a real browser (Debian's
chromium under selenium), whose screenshot the run keeps."""
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import korvane
from korvane.cli import main

pytest.importorskip("fastapi")
from test_serve import SMILES, sample_db  # noqa: E402,F401 - the fixture is shared

TOKEN = "live-token-123"


class Server:
    """A `korvane serve` process; the port comes from the line it writes."""

    def __init__(self, db, *options, token=None, log=None):
        env = {k: v for k, v in os.environ.items() if k != "KORVANE_TOKEN"}
        if token:
            env["KORVANE_TOKEN"] = token
        command = [sys.executable, "-m", "korvane", "serve", db, "--port", "0", "--workers", "2",
                   "--access-log", str(log) if log else "off", *options]
        self.process = subprocess.Popen(command, stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stderr.readline()
        if "http://127.0.0.1:" not in line:
            self.process.kill()
            raise AssertionError(f"the server did not start: {line}{self.process.stderr.read()}")
        self.port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        self.url = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, token=None, raw=None, connection=None):
        """(status, JSON answer)."""
        own = connection is None
        connection = connection or http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        text = response.read()
        if own:
            connection.close()
        return response.status, json.loads(text) if text else None

    def stop(self, sig=signal.SIGINT):
        """(exit status, what it wrote to standard error after its first line)."""
        self.process.send_signal(sig)
        try:
            _, err = self.process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        return self.process.returncode, err


@pytest.fixture(scope="module")
def server(sample_db):
    running = Server(sample_db[0])
    yield running
    running.stop()


@pytest.fixture(scope="module")
def engine(sample_db):
    with korvane.FPSearchEngine(sample_db[0]) as opened:
        yield opened


def hit_list(found):
    return [{"id": mol_id, "score": score} for mol_id, score in found]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "sigterm"])
def test_a_served_file_answers_over_http_and_stops_cleanly(sample_db, engine, tmp_path, sig):
    db, lines = sample_db
    log = tmp_path / "access.log"
    server = Server(db, "--max-body", "3000", token=TOKEN, log=log)
    try:
        assert server.request("GET", "/health") == (200, {"status": "ok"})
        status, answer = server.request("GET", "/api/info")
        assert status == 401 and answer["error"] == "this server needs a bearer token"
        assert server.request("GET", "/api/info", token="nope")[0] == 401
        assert server.request("GET", "/api/info", token=TOKEN)[1]["molecules"] == 400
        status, answer = server.request("POST", "/api/search", {"query": lines[4][0], "threshold": 0.3}, TOKEN)
        assert status == 200 and answer["hits"] == hit_list(engine.search(lines[4][0], 0.3, 100))
        status, answer = server.request("POST", "/api/batch_search", {"queries": [SMILES] * 300}, TOKEN)
        assert status == 413 and answer["bound"] == "max_body"
    finally:
        code, err = server.stop(sig)
    assert code == 0 and err.strip().endswith("korvane serve: stopped") and "Traceback" not in err, err
    logged = [json.loads(line) for line in log.read_text().splitlines()]
    assert [e["status"] for e in logged] == [200, 401, 401, 200, 200, 413]
    assert TOKEN not in log.read_text()


def test_beyond_this_machine_a_token_is_needed(sample_db, capsys, monkeypatch):
    monkeypatch.delenv("KORVANE_TOKEN", raising=False)
    assert main(["serve", sample_db[0], "--host", "0.0.0.0"]) == 1
    assert "give a bearer token in the KORVANE_TOKEN environment variable" in capsys.readouterr().err


def test_concurrent_mixed_requests_all_get_their_answers(server, engine, sample_db):
    """16 clients, 40 requests each, on kept-alive connections: searches by
    SMILES and ID, top-k, counts, batches, a bad SMILES and one past a bound."""
    _, lines = sample_db
    cases = []
    for i, (smiles, mol_id) in enumerate(lines[:40]):
        kind = i % 5
        if kind == 0:
            cases.append(("/api/search", {"query": smiles, "threshold": 0.5}, 200,
                          {"hits": hit_list(engine.search(smiles, 0.5, 100)), "truncated": False}))
        elif kind == 1:
            cases.append(("/api/top_k", {"query_id": mol_id, "k": 5}, 200,
                          {"hits": hit_list(engine.top_k(smiles, 5))}))
        elif kind == 2:
            cases.append(("/api/count", {"query": smiles, "threshold": 0.4}, 200,
                          {"count": engine.count(smiles, 0.4)}))
        elif kind == 3:
            batch = [smiles, "C1CC(", lines[i + 1][0]]
            cases.append(("/api/batch_top_k", {"queries": batch, "k": 3}, 200, None))
        else:
            cases.append(("/api/search", {"query": smiles + "(", "threshold": 0.5}, 400, None))
    cases.append(("/api/top_k", {"query": SMILES, "k": 5000}, 422, None))
    failures = []

    def client(offset):
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        try:
            for j in range(40):
                path, body, status, want = cases[(offset + j) % len(cases)]
                got_status, got = server.request("POST", path, body, connection=connection)
                if got_status != status or (want is not None and got != want):
                    failures.append((path, body, got_status, got))
                if path == "/api/batch_top_k" and got_status == 200:
                    entries = got["results"]
                    if "error" not in entries[1] or [e.get("hits") for e in entries[::2]] != \
                            [hit_list(engine.top_k(q, 3)) for q in body["queries"][::2]]:
                        failures.append((path, body, got))
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(("client", offset, repr(exc)))
        finally:
            connection.close()

    threads = [threading.Thread(target=client, args=(k * 7,)) for k in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert server.request("GET", "/health") == (200, {"status": "ok"})


# ---------------------------------------------------------------- the page in a real browser

def _browser():
    chromium, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver:
        pytest.skip("chromium and chromium-driver are not installed (bash scripts/setup.sh --tests installs them)")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    # The sanitizer pass preloads its runtime into this process; the browser is not built for it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    return webdriver.Chrome(options=options, service=Service(driver, env=env))


@pytest.fixture(scope="module")
def browser():
    driver = _browser()
    yield driver
    driver.quit()


def _artifacts(tmp_path):
    folder = Path(os.environ.get("KORVANE_ARTIFACTS") or tmp_path)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _search(browser, text, kind="smiles"):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    Select(browser.find_element(By.ID, "kind")).select_by_value(kind)
    box = browser.find_element(By.ID, "query")
    box.clear()
    box.send_keys(text)
    browser.execute_script("document.body.dataset.state = ''")
    browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    WebDriverWait(browser, 30).until(lambda b: b.execute_script("return document.body.dataset.state") in
                                     ("done", "error"))
    return browser.execute_script("return document.body.dataset.state")


def test_the_page_shows_the_hits_as_a_grid_of_structures(server, engine, sample_db, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    _, lines = sample_db
    query = lines[30][0]
    browser.get(server.url + "/")
    WebDriverWait(browser, 30).until(lambda b: "400 molecules" in b.find_element(By.ID, "database").text)
    threshold = browser.find_element(By.ID, "threshold")
    threshold.clear()
    threshold.send_keys("0.1")
    assert _search(browser, query) == "done"
    expected = [mol_id for mol_id, _ in engine.search(query, 0.1, 50)]
    assert len(expected) == 50
    cards = browser.find_elements(By.CSS_SELECTOR, "#grid article.hit")
    assert [c.get_attribute("data-id") for c in cards] == expected
    drawn = browser.execute_script(
        "return [...document.querySelectorAll('#grid img')].map(i => i.complete && i.naturalWidth > 0)")
    assert drawn == [True] * 50
    assert cards[0].find_element(By.CLASS_NAME, "score").text == "1.000"
    assert len(browser.find_elements(By.CSS_SELECTOR, "#histogram div")) == 10
    assert "50 hits; more molecules reach 0.1" in browser.find_element(By.ID, "stats").text
    browser.save_screenshot(str(_artifacts(tmp_path) / "serve-page.png"))

    # A hit's ID searches with that molecule.
    cards[3].find_element(By.CLASS_NAME, "id").click()
    WebDriverWait(browser, 30).until(lambda b: b.execute_script("return document.body.dataset.state") == "done")
    assert browser.find_element(By.ID, "query").get_attribute("value") == expected[3]
    cards = browser.find_elements(By.CSS_SELECTOR, "#grid article.hit")
    assert [c.get_attribute("data-id") for c in cards] == [i for i, _ in engine.search(query_id=expected[3],
                                                                                       threshold=0.1, limit=50)]


def test_a_bad_smiles_shows_a_message_on_the_page(server, browser):
    from selenium.webdriver.common.by import By

    browser.get(server.url + "/")
    assert _search(browser, "C1CC(") == "error"
    message = browser.find_element(By.ID, "message")
    assert "cannot parse SMILES 'C1CC('" in message.text and message.get_attribute("class") == "error"
    assert browser.find_elements(By.CSS_SELECTOR, "#grid article") == []
    assert _search(browser, "nobody", kind="id") == "error"
    assert "no molecule has the ID 'nobody'" in message.text


def test_the_page_fits_a_phone(server, sample_db, browser, tmp_path):
    browser.set_window_size(390, 844)
    try:
        browser.get(server.url + f"/?q={sample_db[1][30][1]}&kind=id&t=0.3&n=12")
        from selenium.webdriver.support.ui import WebDriverWait

        WebDriverWait(browser, 30).until(lambda b: b.execute_script("return document.body.dataset.state") == "done")
        overflow = browser.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0
        browser.save_screenshot(str(_artifacts(tmp_path) / "serve-page-phone.png"))
    finally:
        browser.set_window_size(1280, 1000)
