#!/usr/bin/env python3
"""Checks package/brennix.1 against the sources it describes, so the manual page of the .deb
cannot drift from the program unnoticed:

  - groff reads it with every warning on (-ww) and says nothing;
  - its .TH line has the shape scripts/package.sh puts the release's version into;
  - EXIT STATUS lists exactly the exit codes of brennix/production/exit_codes.h that the
    command-line program can end with (all but the window's 1 and 2), -1 as a shell sees it,
    255, and the program's own usage code (kExitUsage, brennix/cli/cli_options.h);
  - LOG lists the production log's columns in ProductionLogHeader()'s order
    (brennix/production/production_log.cpp);
  - OPTIONS documents exactly the option forms the program reads (kOptionForms,
    brennix/cli/cli_options.cpp), each short form with its long one;
  - the line station's service agrees with itself and with the page: the variables that
    package/brennix-station.service passes to brennix station are exactly those that
    package/brennix-station.default sets, the page names each, every option the two files
    show is one the program reads, and FILES names the settings file and the records' folder.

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


def option_forms(tag):
    """The (short, long) forms an OPTIONS tag line shows: ('p', 'port'), (None, 'pause')."""
    text = re.sub(r"\\f[BIRP]", " ", tag).replace("\\-", "-")
    longs = re.findall(r"(?<![\w-])--([a-z][a-z-]*[a-z])", text)
    shorts = re.findall(r"(?<![\w-])-([A-Za-z])(?![\w-])", text)
    return [(shorts[0] if shorts else None, name) for name in longs]


def assignments(defaults):
    """NAME -> value of the active lines of an environment file (comments and blanks skipped)."""
    found = {}
    for line in defaults.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)=(.*)$", line.strip())
        if m:
            found[m.group(1)] = m.group(2)
    return found


def shown_options(text):
    """Every option a command line in text shows: -p, --listen (not inside words or paths)."""
    found = set()
    for name in re.findall(r"(?<![\w/-])--([a-z][a-z-]*[a-z])", text):
        found.add("--" + name)
    for letter in re.findall(r"(?<![\w/.:-])-([A-Za-z])(?= |$)", text, re.M):
        found.add("-" + letter)
    return found


def check_service(top, by_title, forms, problems):
    """The service's unit and settings file against each other, the page and the options."""
    unit_path = top + "/package/brennix-station.service"
    defaults_path = top + "/package/brennix-station.default"
    unit = open(unit_path, encoding="utf-8").read()
    defaults = open(defaults_path, encoding="utf-8").read()
    exec_start = re.findall(r"^ExecStart=(.*)$", unit, re.M)
    if len(exec_start) != 1:
        problems.append("%s needs one ExecStart= line, has %d" % (unit_path, len(exec_start)))
        return
    used = set(re.findall(r"(?<!\$)\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?", exec_start[0]))
    assigned = assignments(defaults)
    if used != set(assigned):
        problems.append("ExecStart= of %s uses %s; %s sets %s" % (
            unit_path, ", ".join(sorted(used)), defaults_path, ", ".join(sorted(assigned))))
    station = "\n".join(by_title.get("STATION", []))
    for name in sorted(used):
        if not re.search(r"\b%s\b" % name, station):
            problems.append("STATION does not name the service's variable %s" % name)

    known = {"--" + long for _, long in forms} | {"-" + short for short, _ in forms if short}
    # What reaches brennix: ExecStart=, the values the settings file gives or shows in a
    # comment (PORTS="-p ..."), and its comment lines that begin with an option (the examples
    # for OPTIONS). Its other comments quote systemctl, journalctl and install.
    command_lines = [exec_start[0]]
    for line in defaults.splitlines():
        text = line.lstrip("#").strip()
        m = re.match(r"^[A-Za-z_][A-Za-z0-9_]*=(.*)$", text)
        if m:
            command_lines.append(m.group(1))
        elif line.startswith("#") and re.match(r"^--?[A-Za-z]", text):
            command_lines.append(text.split()[0])
    for option in sorted(shown_options("\n".join(command_lines)) - known):
        problems.append("%s or %s shows the option %s, which brennix does not read"
                        % (unit_path, defaults_path, option))

    files = "\n".join(by_title.get("FILES", [])).replace("\\-", "-")
    environment = re.findall(r"^EnvironmentFile=-?(\S+)$", unit, re.M)
    state = re.findall(r"^StateDirectory=(\S+)$", unit, re.M)
    for path in environment + ["/var/lib/" + name + "/" for name in state]:
        if path not in files:
            problems.append("FILES does not name %s (from %s)" % (path, unit_path))
    if not environment or not state:
        problems.append("%s lacks EnvironmentFile= or StateDirectory=" % unit_path)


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

    cli = open(top + "/brennix/cli/cli_options.cpp", encoding="utf-8").read()
    table = re.search(r"kOptionForms\[\]\s*=\s*\{(.*?)\};", cli, re.S)
    forms = set()
    if not table:
        problems.append("kOptionForms not found in brennix/cli/cli_options.cpp")
    else:
        for short, long in re.findall(r"\{'(\\0|.)',\s*\"([a-z-]+)\"", table.group(1)):
            forms.add((None if short == "\\0" else short, long))
        options_section = by_title.get("OPTIONS", [])
        documented = set()
        for i, line in enumerate(options_section[:-1]):
            if line.startswith(".TP"):
                documented.update(option_forms(options_section[i + 1]))
        for short, long in sorted(forms - documented, key=str):
            problems.append("OPTIONS lacks %s--%s, which the program reads"
                            % ("-%s, " % short if short else "", long))
        for short, long in sorted(documented - forms, key=str):
            problems.append("OPTIONS documents %s--%s, which the program does not read that way"
                            % ("-%s, " % short if short else "", long))

    check_service(top, by_title, forms, problems)

    for p in problems:
        print("man_page_test: " + p)
    if not problems:
        print("man_page_test: package/brennix.1 agrees with groff, exit_codes.h, the "
              "production log's columns, the program's options and the station's service")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
