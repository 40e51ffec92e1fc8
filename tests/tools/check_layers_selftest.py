#!/usr/bin/env python3
"""The layer check on a small tree: a lower library including a header of a
higher one must fail and name the include; the same tree without that include
must pass, and so must an include through a library linked further down."""

import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]


def run(files, links):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as stream:
                stream.write(text)
        owners = {"low": ["low/Low.h", "low/Low.cpp"], "mid": ["mid/Mid.h", "mid/Mid.cpp"],
                  "high": ["high/High.h", "high/High.cpp"]}
        layer_map = os.path.join(root, "layers.txt")
        with open(layer_map, "w") as stream:
            for name, sources in owners.items():
                stream.write(f"target {name}\nsource_dir {src}\nsources {';'.join(sources)}\n"
                             f"links {';'.join(links.get(name, []))};Qt5::Core\n")
        result = subprocess.run([sys.executable, CHECK, layer_map, src], capture_output=True, text=True)
        return result.returncode, result.stdout


base = {
    "low/Low.h": "#pragma once\n",
    "low/Low.cpp": '#include "low/Low.h"\n#include <QString>\n',
    "mid/Mid.h": '#pragma once\n#include "low/Low.h"\n',
    "mid/Mid.cpp": '#include "mid/Mid.h"\n',
    "high/High.h": "#pragma once\n",
    "high/High.cpp": '#include "high/High.h"\n#include "low/Low.h"\n',
}
links = {"mid": ["low"], "high": ["mid"]}

failures = []
status, output = run(base, links)
if status != 0:
    failures.append(f"a sound tree failed:\n{output}")

upward = dict(base, **{"low/Low.cpp": '#include "low/Low.h"\n#include "high/High.h"\n'})
status, output = run(upward, links)
if status != 1 or "low/Low.cpp (low) includes high/High.h of high" not in output:
    failures.append(f"a lower library including a higher one passed or was not named:\n{output}")

unlisted = dict(base, **{"mid/Extra.h": "#pragma once\n", "mid/Mid.cpp": '#include "mid/Extra.h"\n'})
status, output = run(unlisted, links)
if status != 1 or "belongs to no library" not in output:
    failures.append(f"a header of no library passed:\n{output}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
