"""Checks the sdist and the wheel built from it (file names, metadata and
contents) against the checkout.

    python .ci/check_dist.py DIST_DIR
"""

import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from email.parser import Parser
from pathlib import Path

from packaging.version import Version

ROOT = Path(__file__).resolve().parent.parent
NAME = "orvanepy_bin"
SUMMARY = "Topological modelling with 3-D generalized maps (G-maps) and graph-transformation rules"
STUB = f"{NAME}-stubs/__init__.pyi"

problems = []


def check(ok, what):
    if not ok:
        problems.append(what)


def metadata_of(text, where):
    msg = Parser().parsestr(text)
    check(msg["Name"] == NAME, f"{where}: Name {msg['Name']!r}")
    check(msg["Version"] == version, f"{where}: Version {msg['Version']!r}, module says {version!r}")
    check(msg["Summary"] == SUMMARY, f"{where}: Summary {msg['Summary']!r}")
    check(msg["Requires-Python"] == ">=3.10", f"{where}: Requires-Python {msg['Requires-Python']!r}")
    classifiers = msg.get_all("Classifier") or []
    for wanted in ["Operating System :: POSIX :: Linux", "Programming Language :: C++", "Typing :: Typed"] + [
        f"Programming Language :: Python :: 3.{minor}" for minor in range(10, 15)
    ]:
        check(wanted in classifiers, f"{where}: classifier {wanted!r} missing")
    check(sorted(msg.get_all("Provides-Extra") or []) == ["bench", "test"], f"{where}: extras")
    check("numpy" in (msg.get_all("Requires-Dist") or []), f"{where}: numpy not required")
    check(msg.get_payload().startswith(f"# {NAME}\n"), f"{where}: README is not the description")


module_cpp = (ROOT / "binding" / "module.cpp").read_text(encoding="utf-8")
raw = re.search(r'm\.attr\("__version__"\) = "([^"]+)";', module_cpp).group(1)
version = str(Version(raw))

dist = Path(sys.argv[1])
sdists = sorted(dist.glob("*.tar.gz"))
wheels = sorted(dist.glob("*.whl"))
check(len(sdists) == 1 and len(wheels) == 1, f"expected one sdist and one wheel, found {sdists + wheels}")
tag = sys.implementation.cache_tag.replace("cpython-", "cp")
platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
check(sdists[0].name == f"{NAME}-{version}.tar.gz", f"sdist name {sdists[0].name}")
check(wheels[0].name == f"{NAME}-{version}-{tag}-{tag}-{platform}.whl", f"wheel name {wheels[0].name}")

# The sdist: every tracked file but the CI scripts, and nothing else but PKG-INFO.
prefix = f"{NAME}-{version}/"
with tarfile.open(sdists[0]) as tar:
    members = {m.name[len(prefix):]: m for m in tar.getmembers() if m.isfile()}
    metadata_of(tar.extractfile(members["PKG-INFO"]).read().decode(), "sdist PKG-INFO")
    stub_in_sdist = tar.extractfile(members[f"stubs/{STUB}"]).read()
tracked = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()
expected = {f for f in tracked if not f.startswith(".ci/")} | {"PKG-INFO"}
check(set(members) == expected,
      f"sdist files: missing {sorted(expected - set(members))}, unexpected {sorted(set(members) - expected)}")

# The wheel: the module, the stub package and the metadata, nothing else.
dist_info = f"{NAME}-{version}.dist-info/"
with zipfile.ZipFile(wheels[0]) as whl:
    names = set(whl.namelist())
    modules = [n for n in names if re.fullmatch(rf"{NAME}\.{sys.implementation.cache_tag}-[\w-]+\.so", n)]
    check(len(modules) == 1, f"wheel: module not found in {sorted(names)}")
    expected = set(modules) | {STUB, dist_info + "METADATA", dist_info + "WHEEL", dist_info + "RECORD"}
    check(names == expected, f"wheel files: missing {sorted(expected - names)}, unexpected {sorted(names - expected)}")
    metadata_of(whl.read(dist_info + "METADATA").decode(), "wheel METADATA")
    stub_in_wheel = whl.read(STUB)
repo_stub = (ROOT / "stubs" / STUB).read_bytes()
check(stub_in_sdist == repo_stub and stub_in_wheel == repo_stub, "stub in the archives differs from the checkout's")

if problems:
    print("\n".join(["distribution check failed:"] + problems), file=sys.stderr)
    sys.exit(1)
print(f"sdist and wheel checked: {sdists[0].name}, {wheels[0].name}")
