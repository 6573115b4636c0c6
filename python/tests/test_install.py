# cmake --install puts a working package (extension, fork server, Python files, default module)
# into the interpreter's site-packages under the install prefix.
import subprocess
import sys

from conftest import BUILD


def test_installed_package_solves_the_worked_example(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix), "--component",
                    "python"], check=True, capture_output=True)
    (package,) = prefix.glob("**/kel/__init__.py")
    site = package.parent.parent
    done = subprocess.run(
        [sys.executable, "-c",
         "import kel; print(kel.__file__); print(kel.default_module()); "
         "print(kel.solve(kel.generate(bytes(32), 10, 1000)).model); "
         "print([r.outcome for r in kel.bench((10, 1000), 3, jobs=2)])"],
        capture_output=True, text=True, cwd=tmp_path, env={"PYTHONPATH": str(site)}, check=True)
    file, module, model, outcomes = done.stdout.splitlines()
    assert file == str(package)
    assert module == str(package.parent / "libfilter_sat.so")
    assert model == "[-1, 2, 3, -4, 5, -6, 7, -8, -9, 10]"
    assert outcomes == "['solved', 'solved', 'solved']"  # through the installed fork server
