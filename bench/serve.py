"""`korvane serve` under load, on this machine, over loopback: one server
process on the full MOSES file, 32 concurrent clients (wrk) sending single
SMILES searches at 0.7, one run per query population (the four of
bench/bench.py, kept apart); answers per second, latency p50/p90/p99, failed
requests, and the server's memory as the requests add up. Then the page in
a real browser (chromium): from pressing Search to a rendered grid of 50
molecules, per population.

    bash scripts/bench.sh --serve [--dataset moses|sample] [--requests 100000]

Needs the work folder of bench/bench.py (its database file and queries).
Every answer of one request per query is checked against the engine's own
search first. Writes its section of docs/benchmarks.md (between its markers,
kept when bench/bench.py rewrites the file) and docs/serve-results.json,
and the page's screenshot to docs/serve-page.png.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import data as bench_data  # noqa: E402
from bench import POPULATIONS, percentiles  # noqa: E402

THRESHOLD = 0.7
CLIENTS = 32
PAUSE_MS = 25  # a paced client's wait after each answer: 32 of them ask about 1,100 times a second
SATURATED_SECONDS = 10
PAGE_QUERIES = 15  # per population
BEGIN, END = "<!-- serve: written by bench/serve.py -->", "<!-- /serve -->"

# wrk's script: each thread cycles through the request bodies from its own start,
# each connection waits KORVANE_DELAY_MS after an answer before its next request
# (none: as fast as the server answers), and the summary is one JSON line.
WRK_SCRIPT = r"""
local bodies = {}
for line in io.lines(os.getenv("KORVANE_BODIES")) do bodies[#bodies + 1] = line end
local i = 0
local threads = {}
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local pause = tonumber(os.getenv("KORVANE_DELAY_MS") or "0")
if pause > 0 then
  function delay() return pause end
end
function setup(thread) table.insert(threads, thread) end
function init(args) i = math.random(#bodies) end
function request()
  i = i % #bodies + 1
  return wrk.format(nil, "/api/search", nil, bodies[i])
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format('{"requests": %d, "seconds": %f, "connect": %d, "read": %d, "write": %d, ' ..
    '"status": %d, "timeout": %d, "p50_ms": %f, "p90_ms": %f, "p99_ms": %f, "max_ms": %f}\n',
    summary.requests, summary.duration / 1e6, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50) / 1e3, latency:percentile(90) / 1e3, latency:percentile(99) / 1e3,
    latency.max / 1e3))
end
"""


def query_smiles(work: Path, dataset: str) -> dict[str, list[str]]:
    """The SMILES of bench/bench.py's queries, by population."""
    labels = np.load(work / "queries.npz")["labels"].tolist()
    smiles = np.load(work / "fps.npz")["smiles"]
    held = bench_data.load(dataset, None)["query_smiles"] if any(x.startswith("held-out") for x in labels) else []
    sizes: dict[str, int] = {}
    for label in labels:
        sizes[label.split(":")[0]] = sizes.get(label.split(":")[0], 0) + 1
    others = {"chembl": bench_data.chembl_queries(sizes.get("chembl", 0))["smiles"] if sizes.get("chembl") else [],
              "freesolv": bench_data.freesolv_queries(sizes.get("freesolv", 0))["smiles"]
              if sizes.get("freesolv") else []}
    out: dict[str, list[str]] = {}
    for label in labels:
        population, row = label.split(":")
        source = {"db": smiles, "held-out": held}.get(population, others.get(population))
        out.setdefault(population, []).append(str(source[int(row)]))
    return out


class Server:
    def __init__(self, db: Path, log: Path):
        self.process = subprocess.Popen([sys.executable, "-m", "korvane", "serve", str(db), "--port", "0",
                                         "--access-log", str(log)], stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        if "http://127.0.0.1:" not in line:
            self.process.kill()
            raise SystemExit(f"the server did not start: {line}{self.process.stderr.read()}")
        self.port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        self.url = f"http://127.0.0.1:{self.port}"

    def rss_mb(self) -> float:
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return float("nan")

    def post(self, path: str, body: dict) -> dict:
        request = urllib.request.Request(self.url + path, json.dumps(body).encode(),
                                         {"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.loads(answer.read())

    def stop(self) -> int:
        self.process.send_signal(signal.SIGINT)
        self.process.communicate(timeout=120)
        return self.process.returncode


def check_answers(server: Server, db: Path, queries: dict[str, list[str]]) -> int:
    """Mismatches between the server's answers and the engine's, one request per query."""
    import korvane

    bad = 0
    with korvane.FPSearchEngine(str(db), "disk") as engine:
        for texts in queries.values():
            for smiles in texts:
                want = [{"id": i, "score": s} for i, s in engine.search(smiles, THRESHOLD, 100)]
                bad += server.post("/api/search", {"query": smiles, "threshold": THRESHOLD})["hits"] != want
    return bad


def load_run(server: Server, work: Path, population: str, texts: list[str], seconds: int, log: Path,
             pause_ms: int) -> dict:
    bodies = work / f"serve-bodies-{population}.jsonl"
    bodies.write_text("".join(json.dumps({"query": s, "threshold": THRESHOLD}) + "\n" for s in texts))
    script = work / "serve-wrk.lua"
    script.write_text(WRK_SCRIPT)
    samples: list[tuple[float, int, float]] = []  # (seconds, requests logged, server RSS MB)
    stop = threading.Event()
    started = time.perf_counter()

    def sample() -> None:
        while not stop.wait(1.0):
            with open(log, "rb") as handle:
                served = sum(1 for _ in handle)
            samples.append((time.perf_counter() - started, served, server.rss_mb()))

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        out = subprocess.run(["wrk", "-t", "2", "-c", str(CLIENTS), "-d", f"{seconds}s", "--timeout", "10s", "-s",
                              str(script), server.url], capture_output=True, text=True, check=True,
                             env={**os.environ, "KORVANE_BODIES": str(bodies), "KORVANE_DELAY_MS": str(pause_ms)})
    finally:
        stop.set()
        sampler.join()
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["failed"] = sum(result[k] for k in ("connect", "read", "write", "status", "timeout"))
    result["per_second"] = result["requests"] / result["seconds"]
    result["samples"] = samples
    return result


def page_runs(server: Server, queries: dict[str, list[str]], shot: Path) -> dict:
    """Milliseconds from pressing Search to a rendered grid of 50 molecules
    (the page's own measure: the answer, the cards and every drawing
    decoded), per population; a top-50 of the whole set (threshold 0)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    browser = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    out: dict[str, list[float]] = {}
    try:
        browser.get(server.url + "/?t=0&n=50")
        WebDriverWait(browser, 30).until(lambda b: "molecules" in b.find_element(By.ID, "database").text)
        for population, texts in queries.items():
            times = []
            for smiles in texts[:PAGE_QUERIES]:
                # Typed in at once: a test of the page, not of selenium's typing.
                browser.execute_script("document.getElementById('query').value = arguments[0]; "
                                       "document.body.dataset.state = ''", smiles)
                browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
                WebDriverWait(browser, 60).until(lambda b: b.execute_script("return document.body.dataset.state")
                                                 in ("done", "error"))
                cards = len(browser.find_elements(By.CSS_SELECTOR, "#grid article.hit"))
                if browser.execute_script("return document.body.dataset.state") != "done" or cards != 50:
                    raise SystemExit(f"the page did not show 50 hits for {smiles}")
                times.append(float(browser.execute_script("return document.body.dataset.ms")))
            out[population] = times
        # The screenshot for the README: a query at 0.7, as a chemist would ask.
        browser.get(server.url + "/?" + urllib.parse.urlencode({"q": queries["db"][3], "t": 0.5, "n": 24}))
        WebDriverWait(browser, 60).until(lambda b: b.execute_script("return document.body.dataset.state") == "done")
        browser.save_screenshot(str(shot))
    finally:
        browser.quit()
    return out


def write_docs(out: Path, res: dict) -> None:
    names = dict(POPULATIONS)
    lines = [BEGIN, "", "## The search service (`korvane serve`)", "",
             f"One `korvane serve` process (memory mode, 2 search threads) on the {res['molecules']:,}-molecule "
             f"file, on this machine's {os.cpu_count()} cores, over loopback. {CLIENTS} concurrent clients "
             f"(wrk, 2 threads, on the same cores) send single SMILES searches at {THRESHOLD} "
             "(`POST /api/search`: fingerprinting, search and JSON answer), one run per query population; the "
             "access log is on (written to a file). *Saturated*: each client asks again as soon as it has its "
             f"answer, for {res['saturated_seconds']} s: the most the server answers, and the latency of a full queue. "
             f"*Paced*: each client waits {PAUSE_MS} ms after an answer (about 1,100 requests a second "
             "together): the latency at that load. Every query's answer was first checked against the "
             f"engine's own search: {res['mismatches']} mismatches.", "",
             "| load | queries | answers | answers/s | p50 ms | p90 ms | p99 ms | failed | server RSS before / after "
             "(MB) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for load, populations in res["runs"].items():
        for population, run in populations.items():
            lines.append(f"| {load} | {names.get(population, population)} | {run['requests']:,} | "
                         f"{run['per_second']:,.0f} | {run['p50_ms']:.2f} | {run['p90_ms']:.2f} | "
                         f"{run['p99_ms']:.2f} | {run['failed']} | {run['rss_before']:.0f} / {run['rss_after']:.0f} |")
    total = sum(run["requests"] for populations in res["runs"].values() for run in populations.values())
    lines += ["", f"Memory over all {total:,} requests: {res['rss_first']:.0f} MB after the first "
              f"{res['first_requests']:,}, {res['rss_last']:.0f} MB at the end (peak {res['rss_peak']:.0f} MB).", "",
              "The page in chromium (headless, same machine): milliseconds from pressing Search to a rendered "
              "grid of 50 molecules (the answer with 50 drawings, the cards and every drawing decoded), a top-50 "
              f"of the whole set, {PAGE_QUERIES} queries per population:", "",
              "| queries | p50 ms | p90 ms | p99 ms |", "|---|---:|---:|---:|"]
    for population, times in res["page"].items():
        p = percentiles(times)
        lines.append(f"| {names.get(population, population)} | {p['p50']:.0f} | {p['p90']:.0f} | {p['p99']:.0f} |")
    goal = res["goals"]
    lines += ["", "Goals: at least 1,000 answers/s and no failed request in every run, with p99 at most 25 ms at "
              f"the paced load, for every population: **{'met' if goal['throughput'] else 'not met'}**; memory "
              "flat over 100,000 requests "
              f"(at most 10 % above the level after the first 10,000): **{'met' if goal['memory'] else 'not met'}**; "
              f"the page under 300 ms (p99): **{'met' if goal['page'] else 'not met'}**.", "", END]
    doc = out / "benchmarks.md"
    text = doc.read_text() if doc.exists() else "# Benchmarks\n"
    if BEGIN in text:
        text = text[:text.index(BEGIN)] + "\n".join(lines) + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + "\n".join(lines) + "\n"
    doc.write_text(text)
    (out / "serve-results.json").write_text(json.dumps(res, indent=1))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dataset", choices=["moses", "sample"], default="moses")
    p.add_argument("--requests", type=int, default=100_000, help="at least this many requests over all runs")
    p.add_argument("--saturated-seconds", type=int, default=SATURATED_SECONDS, help="length of each saturated run")
    p.add_argument("--out", default=str(HERE.parent / "docs"))
    args = p.parse_args()
    for tool in ("wrk", "chromium", "chromedriver"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is missing: bash scripts/bench.sh --serve installs it")
    work = bench_data.CACHE / f"work-{args.dataset}-all"
    db = work / "korvane-0.2.h5"
    queries = query_smiles(work, args.dataset)
    log = work / "serve-access.log"
    log.write_text("")
    server = Server(db, log)
    res: dict = {"molecules": None, "runs": {}, "saturated_seconds": args.saturated_seconds}
    try:
        res["molecules"] = server.post("/api/count", {"query": queries["db"][0], "threshold": 0.0})["count"]
        print("checking answers", flush=True)
        res["mismatches"] = check_answers(server, db, queries)
        load_run(server, work, "db", queries["db"], 3, log, 0)  # warm-up
        # The paced runs add up to --requests at about 1,000 answers a second.
        seconds = max(3, int(np.ceil(args.requests / len(queries) / 1000 * 1.1)))
        samples = []
        for load, pause, length in (("saturated", 0, args.saturated_seconds), ("paced", PAUSE_MS, seconds)):
            for population, texts in queries.items():
                print(f"load: {load}, {population}, {length} s", flush=True)
                before = server.rss_mb()
                run = load_run(server, work, population, texts, length, log, pause)
                run.update(rss_before=before, rss_after=server.rss_mb())
                samples += run.pop("samples")
                res["runs"].setdefault(load, {})[population] = run
        first = next((s for s in samples if s[1] >= 10_000), samples[0])
        res.update(first_requests=first[1], rss_first=first[2], rss_last=samples[-1][2],
                   rss_peak=max(s[2] for s in samples), served=samples[-1][1])
        print("page", flush=True)
        res["page"] = page_runs(server, queries, Path(args.out) / "serve-page.png")
    finally:
        code = server.stop()
    res["stopped_cleanly"] = code == 0
    runs = [r for load in res["runs"].values() for r in load.values()]
    total = sum(r["requests"] for r in runs)
    res["goals"] = {
        "throughput": all(r["per_second"] >= 1000 and r["failed"] == 0 for r in runs)
        and all(r["p99_ms"] <= 25 for r in res["runs"]["paced"].values()),
        "memory": total >= 100_000 and res["rss_last"] <= 1.1 * res["rss_first"],
        "page": all(percentiles(t)["p99"] < 300 for t in res["page"].values()),
    }
    write_docs(Path(args.out), res)
    print(json.dumps({k: v for k, v in res.items() if k != "page"}, indent=1))
    return 0 if res["mismatches"] == 0 and res["stopped_cleanly"] else 1


if __name__ == "__main__":
    sys.exit(main())
