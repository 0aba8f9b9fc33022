"""pip install of the source, without network, in a virtual environment that sees Debian's
packages (numpy, pybind11, setuptools): the module it installs grows the program's tree."""
import os
import shutil
import subprocess

from conftest import ROOT, run_program


def test_pip_install_in_a_virtual_environment(tmp_path):
    source = tmp_path / "source"
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                           capture_output=True, text=True, check=True).stdout.split()
    for name in files:
        if os.path.isfile(os.path.join(ROOT, name)):
            os.makedirs(source / os.path.dirname(name), exist_ok=True)
            shutil.copyfile(os.path.join(ROOT, name), source / name)
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    str(source)], check=True, cwd=str(tmp_path),
                   env=dict(os.environ, PIP_NO_INPUT="1"))
    train = os.path.join(ROOT, "examples", "zoo-train.csv")
    code = ("import sys, pandas; import decisiontree; print(decisiontree.__file__);"
            "f = pandas.read_csv(sys.argv[1], dtype=str, keep_default_na=False);"
            "print(decisiontree.ID3Classifier().fit(f.iloc[:, :-1], f.iloc[:, -1]).tree_text_)")
    own = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-c", code, train], capture_output=True, text=True,
                          check=True, cwd=str(tmp_path), env=own)
    where, line = done.stdout.splitlines()
    assert where.startswith(str(venv))
    _, err = run_program("--unknown=majority", train, train)
    assert line == err.splitlines()[0]
