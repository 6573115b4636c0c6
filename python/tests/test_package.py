# The package as a user installs and meets it: pip install into a virtualenv, the package's own
# exceptions, PySAT's conveniences on Formula, one line for a missing optional package, and
# mypy clean on the package.
import io
import lzma
import os
import shutil
import subprocess
import sys

import pytest

import kel
from conftest import BUILD, REPO, WORKED_TRACK, ZERO

WORKED_MODEL = "[-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]"


def test_pip_install_into_a_virtualenv_solves_the_worked_example(tmp_path):
    # A copy of python/, so that pip's in-tree build never writes into the repository.
    source = tmp_path / "source"
    shutil.copytree(REPO / "python", source, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                           "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(KEL_BUILD_DIR=str(BUILD), KEL_NO_CMAKE_BUILD="1", PIP_NO_INDEX="1")
    done = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "-q",
                           str(source)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    done = subprocess.run(
        [str(python), "-c", "import kel; print(kel.__file__); "
         "print(kel.solve(kel.generate(bytes(32), 10, 1000)).model)"],
        capture_output=True, text=True, cwd=tmp_path, env=env, check=True)
    file, model = done.stdout.splitlines()
    assert file.startswith(str(venv)), file  # the installed copy, not a build tree
    assert model == WORKED_MODEL
    site = next(venv.glob("lib/python3*/site-packages/kel"))
    assert {"py.typed", "_kel.pyi", "libfilter_sat.so"} <= {p.name for p in site.iterdir()}


@pytest.mark.parametrize("call,error,builtin", [
    (lambda: kel.generate("00", 10, 1000), kel.ArgumentError, ValueError),
    (lambda: kel.solve((ZERO, WORKED_TRACK), timeout=0), kel.ArgumentError, ValueError),
    (lambda: kel.bench((10, 1000), 2, jobs=0), kel.ArgumentError, ValueError),
    (lambda: kel.solve((ZERO, WORKED_TRACK), module="/no/such/module.so"), kel.ModuleError,
     OSError),
    (lambda: kel.bench((10, 1000), 2, module="/no/such/module.so"), kel.ModuleError, OSError),
])
def test_errors_are_the_packages_own_and_the_builtin_ones(call, error, builtin):
    with pytest.raises(error) as raised:
        call()
    assert isinstance(raised.value, builtin)
    assert isinstance(raised.value, kel.KelError)


def test_malformed_files_raise_format_error_with_their_line(tmp_path):
    bad = tmp_path / "bad.cnf"
    bad.write_text("p cnf 2 1\n1 x 0\n")
    with pytest.raises(kel.FormatError, match=r"bad\.cnf:2: "):
        kel.Formula.from_file(bad)
    with pytest.raises(kel.FormatError, match=r"^<file object>:2: "):
        kel.Formula.from_file(io.BytesIO(bad.read_bytes()))
    rows = tmp_path / "rows.jsonl"
    rows.write_text("{}\nnot json\n")
    with pytest.raises(kel.FormatError, match=r"rows\.jsonl:1: "):
        kel.load_jsonl(rows)
    with pytest.raises(FileNotFoundError):
        kel.Formula.from_file(tmp_path / "missing.cnf")


def test_from_file_takes_paths_and_file_objects_plain_or_compressed(tmp_path):
    generated = kel.generate(bytes(32), 10, 1000)
    plain = tmp_path / "ten.cnf"
    generated.to_file(plain)
    packed = tmp_path / "ten.cnf.data"  # the compression is told by the bytes, not the name
    packed.write_bytes(lzma.compress(plain.read_bytes()))
    with open(plain, "rb") as binary, open(plain) as text, open(packed, "rb") as compressed:
        formulas = [kel.Formula.from_file(plain), kel.Formula.from_file(str(packed)),
                    kel.Formula.from_file(binary), kel.Formula.from_file(text),
                    kel.Formula.from_file(compressed)]
    for formula in formulas:
        assert formula.clauses == generated.clauses
        assert list(formula) == generated.clauses  # iteration over clauses
        assert formula.nv == formula.num_variables == 10
        assert formula.seed == bytes(32)
    with pytest.raises(TypeError):
        kel.Formula.from_file(42)


def test_a_missing_optional_package_is_one_line_naming_it(tmp_path):
    program = ("import sys; sys.modules['matplotlib'] = None; from kel.__main__ import main; "
               f"sys.exit(main(['sweep', '--num-variables', '10', '--permille', '1000:1000:100', "
               f"'--nonces', '2', '--out', {str(tmp_path / 'rows.jsonl')!r}, "
               f"'--plot', {str(tmp_path / 'p.png')!r}]))")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(BUILD / "python")})
    assert done.returncode == 1, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert "needs matplotlib" in lines[0] and "python3-matplotlib" in lines[0], lines[0]
    assert "pip install matplotlib" in lines[0]
    assert not (tmp_path / "rows.jsonl").exists()  # refused before the work


def test_mypy_is_clean_on_the_package():
    done = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--config-file",
                           str(REPO / "python" / "pyproject.toml"), str(REPO / "python" / "kel")],
                          capture_output=True, text=True, cwd=REPO / "python")
    assert done.returncode == 0, done.stdout + done.stderr
