"""kel report's page in a real browser: it loads with no console error and no outside request,
its table has one column per run, its charts are drawn, sorting a column reorders the rows."""
import pytest

from browser import console_errors, load, open_browser, outside_requests
from conftest import BUILD, json_rows
from kel import figures

TRACK = "num_variables=40,clauses_to_variables_permille=4200"


@pytest.fixture(scope="module")
def report(tmp_path_factory, run_kel):
    """Three runs of the same challenges: the full budget, a smaller one and the second
    module beside the first in one file (two more runs)."""
    d = tmp_path_factory.mktemp("report")
    build = BUILD
    run_kel("bench", "--track", TRACK, "--nonces", 300, "--out", d / "full.jsonl",
            check_status=0)
    run_kel("bench", "--track", TRACK, "--nonces", 300, "--fuel", 200000, "--out",
            d / "small.jsonl", check_status=0)
    run_kel("bench", "--track", TRACK, "--nonces", 300, "--module", build / "libfilter_sat.so",
            "--module", build / "libfilter_sat_unmetered.so", "--out", d / "two.jsonl",
            check_status=0)
    page = d / "report.html"
    done = run_kel("report", d / "full.jsonl", d / "small.jsonl", d / "two.jsonl", "--verify",
                   "-o", page)
    assert done.returncode == 0, done.stderr
    return page


@pytest.fixture(scope="module")
def browser():
    driver = open_browser()
    yield driver
    driver.quit()


def test_page_loads_alone_and_draws_every_chart(report, browser):
    load(browser, report)
    assert console_errors(browser) == []
    assert outside_requests(browser) == []
    # One header cell for the measure names, then one per run and module.
    headers = browser.execute_script(
        "return [...document.querySelectorAll('#summary thead th')].map(t => t.textContent)")
    assert headers == ["measure", "full.jsonl", "small.jsonl", "two.jsonl:libfilter_sat.so",
                       "two.jsonl:libfilter_sat_unmetered.so"]
    # Cactus (fuel, seconds), fuel histogram, and one scatter per comparison (three).
    drawn = browser.execute_script("""
        return [...document.querySelectorAll('#charts canvas')].map(c => {
          const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let inked = 0;
          for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) inked++;
          return inked;
        })""")
    assert len(drawn) == 6
    assert all(inked > 1000 for inked in drawn), drawn
    assert "kel verify" in browser.find_element("css selector", "h2:last-of-type").text
    # Each file is one run, verified on its own: 300 records each, two modules in two.jsonl.
    verified = browser.find_element("id", "verify").text
    for name, records in (("full.jsonl", 300), ("small.jsonl", 300), ("two.jsonl", 600)):
        section = verified.split(f"{name}\n", 1)[1]
        assert section.split("\n")[1] == f"records           {records}", verified


def test_sorting_a_column_reorders_the_rows(report, browser):
    load(browser, report)
    column = "return [...document.querySelectorAll('#comparisons tbody tr')].map(r => r.children[4].textContent)"
    before = browser.execute_script(column)
    header = browser.find_elements("css selector", "#comparisons thead th")[4]  # only A
    header.click()
    ascending = browser.execute_script(column)
    header.click()
    descending = browser.execute_script(column)
    assert sorted(before, key=int) == ascending
    assert ascending == descending[::-1]
    assert ascending != descending  # the runs differ in what only A solved
    assert console_errors(browser) == []


def test_filter_keeps_the_matching_rows(report, browser):
    load(browser, report)
    box = browser.find_element("id", "summary-filter")
    box.send_keys("fuel")
    shown = browser.execute_script(
        "return [...document.querySelectorAll('#summary tbody tr')].filter(r => !r.hidden)"
        ".map(r => r.children[0].textContent)")
    assert shown and all("fuel" in name for name in shown)


def test_screenshot_for_the_docs(report, browser):
    # Left in the build for a look (docs/report.png is made by scripts/screenshot, the same
    # browser code, on the runs the README names).
    load(browser, report)
    shot = BUILD / "report-test.png"
    assert browser.save_screenshot(str(shot))
    assert shot.stat().st_size > 10000


def test_a_sweep_file_draws_the_transition_with_its_bands(tmp_path, run_kel, browser):
    # One file of three tracks (as python3 -m kel sweep writes): one run per track.
    sweep = tmp_path / "sweep.jsonl"
    for permille in (3000, 4200, 6000):
        part = tmp_path / f"{permille}.jsonl"
        run_kel("bench", "--track", f"num_variables=30,clauses_to_variables_permille={permille}",
                "--nonces", 40, "--out", part, check_status=0)
        with open(sweep, "a") as f:
            f.write(part.read_text())
    page = tmp_path / "sweep.html"
    done = run_kel("report", sweep, "-o", page)
    assert done.returncode == 0, done.stderr
    load(browser, page)
    assert console_errors(browser) == []
    headers = browser.execute_script(
        "return [...document.querySelectorAll('#summary thead th')].map(t => t.textContent)")
    assert headers == ["measure"] + [f"sweep.jsonl:n=30,p={p}" for p in (3000, 4200, 6000)]
    titles = browser.execute_script(
        "return [...document.querySelectorAll('#charts .u-title')].map(t => t.textContent)")
    assert any(t.startswith("Solved fraction against clauses per variable") for t in titles)
    # The band is the Wilson interval of each point's count, drawn from the page's data.
    data = browser.execute_script(
        "return JSON.parse(document.getElementById('kel-data').textContent).transition")
    assert data["x"] == [3.0, 4.2, 6.0]
    (curve,) = data["series"]
    for permille, y, lo, hi in zip((3000, 4200, 6000), curve["y"], curve["lo"], curve["hi"]):
        rows = json_rows(tmp_path / f"{permille}.jsonl")
        solved = sum(r["outcome"] == "solved" for r in rows)
        assert y == pytest.approx(solved / len(rows))
        assert (lo, hi) == pytest.approx(figures.wilson(solved, len(rows)), abs=1e-12)
