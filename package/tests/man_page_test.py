#!/usr/bin/env python3
"""Checks package/brennix.1 against the sources it describes, so the manual page of the .deb
cannot drift from the program unnoticed:

  - groff reads it with every warning on (-ww) and says nothing;
  - its .TH line has the shape scripts/package.sh puts the release's version into;
  - EXIT STATUS lists exactly the exit codes of brennix/production/exit_codes.h that the
    command-line program can end with (all but the window's 1 and 2), -1 as a shell sees it,
    255, and the program's own usage code (kExitUsage, brennix/cli/cli_options.h);
  - LOG lists the production log's columns in ProductionLogHeader()'s order
    (brennix/production/production_log.cpp).

    man_page_test.py <top of the repository>
Exit status 0 when all hold; otherwise each problem is printed and the status is 1.
"""

import re
import subprocess
import sys

# Codes only the window can end with: its component services and its dialog.
WINDOW_ONLY = {1, 2}


def sections(text):
    """Lines of each .SH section by its title."""
    found, title = {}, None
    for line in text.splitlines():
        m = re.match(r'^\.SH\s+"?([^"]*)"?\s*$', line)
        if m:
            title = m.group(1).strip()
            found[title] = []
        elif title is not None:
            found[title].append(line)
    return found


def tagged(lines):
    """The bold tag of every .TP entry, in order: the line after .TP when it is '.B tag'."""
    tags = []
    for i, line in enumerate(lines[:-1]):
        if line.startswith(".TP"):
            m = re.match(r"^\.B\s+(\S+)\s*$", lines[i + 1])
            if m:
                tags.append(m.group(1))
    return tags


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    top = sys.argv[1]
    page_path = top + "/package/brennix.1"
    page = open(page_path, encoding="utf-8").read()
    problems = []

    try:
        run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page_path],
                             capture_output=True, text=True)
        if run.returncode != 0 or run.stderr.strip():
            problems.append("groff -ww (exit %d): %s" % (run.returncode, run.stderr.strip()))
    except FileNotFoundError:
        problems.append("groff is missing (scripts/setup.sh installs groff-base)")

    if len(re.findall(r'^\.TH BRENNIX 1 \S+ "Brennix" ', page, re.M)) != 1:
        problems.append('the page needs one line .TH BRENNIX 1 <date> "Brennix" "<manual>" '
                        "(scripts/package.sh writes the version into its fourth field)")

    by_title = sections(page)
    header = open(top + "/brennix/production/exit_codes.h", encoding="utf-8").read()
    codes = {int(v) for v in re.findall(r"\bEXIT_\w+\s*=\s*(-?\d+)", header)}
    if not codes:
        problems.append("no EXIT_ codes found in exit_codes.h")
    options = open(top + "/brennix/cli/cli_options.h", encoding="utf-8").read()
    usage = re.search(r"\bkExitUsage\s*=\s*(\d+)", options)
    if not usage:
        problems.append("no kExitUsage found in brennix/cli/cli_options.h")
    else:
        codes.add(int(usage.group(1)))
    wanted = sorted((c & 0xFF) for c in codes - WINDOW_ONLY)
    listed = sorted(int(t) for t in tagged(by_title.get("EXIT STATUS", [])) if t.isdigit())
    if listed != wanted:
        problems.append("EXIT STATUS lists %s; exit_codes.h and kExitUsage give %s" % (listed, wanted))

    source = open(top + "/brennix/production/production_log.cpp", encoding="utf-8").read()
    m = re.search(r"ProductionLogHeader\(\)\s*\{\s*return\s+((?:\"[^\"]*\"\s*)+);", source)
    if not m:
        problems.append("ProductionLogHeader() not found in production_log.cpp")
    else:
        columns = "".join(re.findall(r'"([^"]*)"', m.group(1))).replace("\\r\\n", "")
        columns = columns.split(",")
        in_page = tagged(by_title.get("LOG", []))
        if in_page != columns:
            problems.append("LOG lists the columns %s; the log writes %s"
                            % (",".join(in_page), ",".join(columns)))

    for p in problems:
        print("man_page_test: " + p)
    if not problems:
        print("man_page_test: package/brennix.1 agrees with groff, exit_codes.h and the "
              "production log's columns")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
