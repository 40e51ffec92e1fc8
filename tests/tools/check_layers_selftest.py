#!/usr/bin/env python3
"""The layer check on a small tree: a lower library including a header of a
higher one must fail and name the include; the same tree without that include
must pass, and so must an include through a library linked further down. A
file of one library in another's folder, or a source file in a folder of no
library, must fail too."""

import os
import subprocess
import sys
import tempfile

CHECK = sys.argv[1]


def run(files, links, owners=None):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
            with open(os.path.join(src, path), "w") as stream:
                stream.write(text)
        owners = owners or OWNERS
        layer_map = os.path.join(root, "layers.txt")
        with open(layer_map, "w") as stream:
            for name, sources in owners.items():
                # Each library is defined in its own folder and names its
                # sources relative to it.
                stream.write(f"target {name}\nsource_dir {os.path.join(src, name)}\n"
                             f"sources {';'.join(os.path.relpath(s, name) for s in sources)}\n"
                             f"links {';'.join(links.get(name, []))};Qt5::Core\n")
        result = subprocess.run([sys.executable, CHECK, layer_map, src], capture_output=True, text=True)
        return result.returncode, result.stdout


OWNERS = {"low": ["low/Low.h", "low/Low.cpp"], "mid": ["mid/Mid.h", "mid/Mid.cpp"],
          "high": ["high/High.h", "high/High.cpp"]}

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

misplaced = dict(base, **{"mid/Stray.cpp": '#include "high/High.h"\n'})
owners = dict(OWNERS, high=OWNERS["high"] + ["mid/Stray.cpp"])
status, output = run(misplaced, links, owners)
if status != 1 or "mid/Stray.cpp belongs to high but lies in the folder of mid" not in output:
    failures.append(f"a file of one library in another's folder passed:\n{output}")

homeless = dict(base, **{"loose/Loose.cpp": '#include "low/Low.h"\n'})
status, output = run(homeless, links)
if status != 1 or "loose/Loose.cpp lies in a folder that defines no library" not in output:
    failures.append(f"a source file outside every library's folder passed:\n{output}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
