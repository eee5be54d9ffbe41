#!/usr/bin/env python3
"""Checks that every include of the sources, tests, tools and benchmarks stays inside what its folder
may use. The build links each layer only to the layers below it, but all of src/ is one include root, so
an include that reaches up a layer (or into Qt below gui/) would compile unnoticed; so would a test of a
low layer that includes a higher one.

Run by scripts/test as `bash scripts/check-layers`; `--self-test` plants each known way round the check
in a scratch tree and fails unless every one is caught (and every allowed include let through).

How an include is read, so that it cannot be dressed up:
- comments are removed first (a line splice, a `/* */` block or a `//` tail hides nothing and adds
  nothing), then each line that is a directive is read with one anchored pattern, which takes the first
  <...> or "..." after `#include`; a directive that pattern cannot read (`#include SOME_MACRO`) is an
  error, since the check cannot tell where it leads;
- the target is looked up as the compiler would: a "..." include first beside the including file, then
  "..." and <...> alike in every include folder that a CMakeLists.txt of the tree declares (src/ always
  among them); `..` and symbolic links are resolved and letter case is ignored, so a relative path or a
  link counts for the folder it really reaches;
- an include that names no file of the tree is a system or library header; it is refused only if it is
  Qt's (see is_qt). A file of the tree outside every folder below, or a file in a folder without a rule,
  is an error: a new folder needs its own line in RULES.
An include inside `#if 0` or an `#ifdef` for another system still counts: the check reads, it does not
preprocess.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

LAYERS = ["common", "capture", "recognition", "storage", "service", "shell", "gui"]
QT = "Qt"
MAIN = "src/tallywick/main.cpp"
SUPPORT = "tests/support"
TRAFFICGEN = "tools/trafficgen"


def layer(name):
    return "src/tallywick/" + name


def up_to(name):
    """A layer and every layer to its left."""
    return {layer(n) for n in LAYERS[: LAYERS.index(name) + 1]}


# Each folder (or file) of the tree and what its files may include: layers (by folder), other folders of
# the tree, and QT. A file belongs to the longest entry that holds it. The sets of tests, tools and
# benchmarks follow what their CMakeLists.txt link (and the include folders they add).
RULES = {layer(n): up_to(n) for n in LAYERS}
RULES[layer("gui")] |= {QT}
RULES.update({
    # The command line is assembled from every layer; the window's Qt stays behind gui/.
    MAIN: up_to("gui"),
    # Builders of frames, conversations and captures (tw_test_support links tw_capture). truth_checks.h
    # compares with the generator's ground truth, and only tests that link tw_trafficgen include it.
    SUPPORT: up_to("capture") | {SUPPORT, TRAFFICGEN},
    # Tests of a layer: that layer and those below it, the test support, and their own helpers.
    "tests/common": up_to("common") | {SUPPORT, "tests/common"},
    "tests/capture": up_to("capture") | {SUPPORT, "tests/capture"},
    # ...and, from recognition on, the traffic generator their *_traffic_tests link.
    "tests/recognition": up_to("recognition") | {SUPPORT, TRAFFICGEN, "tests/recognition"},
    "tests/storage": up_to("storage") | {SUPPORT, TRAFFICGEN, "tests/storage"},
    "tests/service": up_to("service") | {SUPPORT, TRAFFICGEN, "tests/service"},
    # The shell's account views read the storage tests' evening (include folder tests/storage).
    "tests/shell": up_to("shell") | {SUPPORT, TRAFFICGEN, "tests/shell", "tests/storage"},
    # The window's tests may use everything, the other tests' helpers included.
    "tests/gui": up_to("gui") | {QT, SUPPORT, TRAFFICGEN} | {"tests/" + n for n in LAYERS},
    # libFuzzer targets link tw_recognition alone.
    "tests/fuzz": up_to("recognition") | {"tests/fuzz"},
    # The generator's tests link tw_trafficgen (and through it the test support and tw_capture).
    "tests/tools": up_to("capture") | {SUPPORT, TRAFFICGEN, "tests/tools"},
    TRAFFICGEN: up_to("capture") | {SUPPORT, TRAFFICGEN},
    # The demo's tools link tw_storage, and tw_gui for the screenshots.
    "tools/demo": up_to("gui") | {QT, "tools/demo"},
    # Benchmarks link tw_capture, tw_storage, tw_recognition, tw_gui, the test support and the generator,
    # and include the storage tests' sample fights (include folder tests/storage).
    "bench": up_to("gui") | {QT, SUPPORT, TRAFFICGEN, "tests/storage", "bench"},
})

# Only these folders are walked for files to check; an included file of any other kind found there is
# checked as well.
CHECKED = ["src", "tests", "tools", "bench"]
SOURCE_SUFFIXES = {".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tpp", ".inc",
                   ".c", ".cc", ".cpp", ".cxx", ".c++", ".cppm", ".ixx", ".m", ".mm"}

# A bare lower-case q*.h is taken for Qt's (qstring.h, qwidget.h ...) whatever Qt is installed: a wrong
# refusal is loud and undone by one name here, while a Qt header missed would pass in silence. These are
# other libraries' headers that share the initial.
NOT_QT = {"quadmath.h", "qrencode.h"}

DIRECTIVE = re.compile(r"^\s*(?:#|%:)\s*(?:include|include_next|import)\b")
INCLUDE = re.compile(r'^\s*(?:#|%:)\s*(?:include|include_next|import)\s*([<"])([^>"]+)[>"]')


def is_qt(name):
    """Every spelling Qt installs: a path through a module folder, in any letter case (<QtCore/QString>,
    <QtCore/qstring.h>, <qt6/QtCore/...>), or a bare name that Qt's module folders on the include path
    make reachable: a class or module header without extension (<QString>, <QtCore>) or a lower-case
    header (<qstring.h>). <queue> has no .h, and <sys/queue.h> goes through no Qt folder."""
    parts = name.split("/")
    if len(parts) > 1:
        return any(re.fullmatch(r"qt\w*", p, re.IGNORECASE) for p in parts[:-1])
    if re.fullmatch(r"Q\w+", name):
        return True
    return re.fullmatch(r"q[\w-]*\.h", name) is not None and name not in NOT_QT


def describe(unit):
    if unit == QT:
        return "Qt"
    if unit == MAIN:
        return "main.cpp"
    if unit.startswith("src/tallywick/"):
        return "layer " + unit.rsplit("/", 1)[1]
    return {SUPPORT: "the test support (tests/support)",
            TRAFFICGEN: "the traffic generator (tools/trafficgen)"}.get(unit, unit)


def unit_of(rel):
    """The entry of RULES that holds a path relative to the tree, or None."""
    best = None
    for key in RULES:
        if (rel == key or rel.startswith(key + "/")) and (best is None or len(key) > len(best)):
            best = key
    return best


def allowed_text(unit):
    layers = [n for n in LAYERS if layer(n) in RULES[unit]]
    others = sorted(describe(u) for u in RULES[unit] if not u.startswith("src/tallywick/"))
    text = ", ".join(layers)
    return "layers " + text + ("" if not others else " and " + ", ".join(others))


def strip_comments(text):
    """The text with line splices joined and comments blanked, as (logical line, physical line number).
    String and character literals are skipped, so a "/*" inside one opens no comment. A comment that spans
    lines keeps its line breaks, so a directive after it still starts a line."""
    chars, lines = [], []
    line = 1
    i = 0
    while i < len(text):  # line splices first, as the compiler does
        if text.startswith("\\\n", i):
            i += 2
            line += 1
            continue
        chars.append(text[i])
        lines.append(line)
        if text[i] == "\n":
            line += 1
        i += 1
    s = "".join(chars)
    out = list(s)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    def end_of_literal(start, quote):
        k = start + 1
        while k < len(s) and s[k] != "\n":
            if s[k] == "\\":
                k += 2
                continue
            if s[k] == quote:
                return k + 1
            k += 1
        return k

    i = 0
    while i < len(s):
        c = s[i]
        if s.startswith("//", i):
            j = s.find("\n", i)
            j = len(s) if j < 0 else j
            blank(i, j)
            i = j
        elif s.startswith("/*", i):
            j = s.find("*/", i + 2)
            j = len(s) if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c in "\"'":
            k = i
            while k > 0 and (s[k - 1].isalnum() or s[k - 1] in "_'"):
                k -= 1
            prefix = s[k:i]
            if c == "'" and prefix[:1].isdigit():  # a digit separator: 1'000'000
                i += 1
            elif c == '"' and prefix in ("R", "u8R", "uR", "UR", "LR"):
                m = re.match(r'"([^()\\\s]{0,16})\(', s[i:])
                if not m:
                    i += 1
                    continue
                j = s.find(")" + m.group(1) + '"', i)
                i = len(s) if j < 0 else j + len(m.group(1)) + 2
            else:
                i = end_of_literal(i, c)
        else:
            i += 1

    result, start = [], 0
    stripped = "".join(out)
    for piece in stripped.split("\n"):
        result.append((piece, lines[start] if start < len(lines) else line))
        start += len(piece) + 1
    return result


class Tree:
    def __init__(self, root):
        self.root = Path(root).resolve()
        self.errors = []
        self.files = []  # every file under CHECKED, as written (links not followed)
        for top in CHECKED:
            for folder, dirs, names in os.walk(self.root / top):
                dirs.sort()
                self.files += [Path(folder) / n for n in sorted(names)]
        # Any letter case reaches a file on a file system that ignores it.
        self.by_lower = {}
        for f in self.files:
            if f.is_file():
                self.by_lower.setdefault(str(f.resolve()).lower(), f.resolve())
        self.include_folders = [(self.root / "src").resolve()]
        self.read_include_folders()

    def rel(self, path):
        return Path(os.path.relpath(path, self.root)).as_posix()

    def error(self, text):
        self.errors.append("check-layers: " + text)

    def read_include_folders(self):
        """Every include folder a CMakeLists.txt or *.cmake of the tree names; any folder may serve any
        file, which finds at least every file the compiler could."""
        for top, dirs, names in os.walk(self.root):
            dirs[:] = sorted(d for d in dirs if not (d.startswith(".") or d.startswith("build")
                                                      or d.startswith("cmake-build") or d == "out"))
            for name in sorted(names):
                if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                    continue
                path = Path(top) / name
                text = re.sub(r"#[^\n]*", "", path.read_text(errors="replace"))
                for call in re.finditer(r"\b(target_include_directories|include_directories)\s*\(([^)]*)\)",
                                        text, re.I):
                    args = call.group(2).split()
                    if call.group(1).lower() == "target_include_directories":
                        args = args[1:]
                    for arg in args:
                        self.add_include_folder(path, arg.strip('"'))

    def add_include_folder(self, cmake, arg):
        if arg in ("PRIVATE", "PUBLIC", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"):
            return
        if re.search(r"\$\{(CMAKE_CURRENT_BINARY_DIR|PROJECT_BINARY_DIR|CMAKE_BINARY_DIR)\}", arg):
            return  # generated files, not the tree's
        here = cmake.parent
        folder = (arg.replace("${PROJECT_SOURCE_DIR}", str(self.root))
                  .replace("${CMAKE_SOURCE_DIR}", str(self.root))
                  .replace("${CMAKE_CURRENT_SOURCE_DIR}", str(here))
                  .replace("${CMAKE_CURRENT_LIST_DIR}", str(here)))
        if "$" in folder:
            self.error(f"{self.rel(cmake)}: cannot tell which folder the include folder {arg} is; "
                       "spell it from ${PROJECT_SOURCE_DIR} or ${CMAKE_CURRENT_SOURCE_DIR}")
            return
        folder = (here / folder).resolve()
        if folder not in self.include_folders:
            self.include_folders.append(folder)

    def find(self, path):
        """The real file a candidate path names, or None."""
        path = Path(path)
        if path.is_file():  # as the system reads it: a link is followed before the ".." after it
            return path.resolve()
        try:
            return self.by_lower.get(str(path.resolve()).lower())
        except (OSError, RuntimeError):
            return None

    def targets(self, including, quote, name):
        """The files of the tree (or outside it) that an include may reach; empty for a header of the
        system or a library."""
        if os.path.isabs(name):
            found = self.find(name)
            return [found] if found else []
        if quote == '"':
            beside = self.find(including.parent / name)
            if beside:
                return [beside]
        found = []
        for folder in self.include_folders:
            target = self.find(folder / name)
            if target and target not in found:
                found.append(target)
        return found

    def check(self):
        queue = [f for f in self.files if f.suffix.lower() in SOURCE_SUFFIXES and f.is_file()]
        seen = set(queue)
        checked = includes = 0
        while queue:
            path = queue.pop(0)
            rel = self.rel(path)
            unit = unit_of(rel)
            if unit is None:
                self.error(f"{rel}: no rule says what this folder may include; add it to RULES in "
                           "scripts/check_layers.py")
                continue
            checked += 1
            for text, number in strip_comments(path.read_text(errors="replace")):
                if not DIRECTIVE.match(text):
                    continue
                includes += 1
                where = f"{rel}:{number}: {describe(unit)}"
                m = INCLUDE.match(text)
                if not m:
                    self.error(f"{where} has an include the check cannot read ({text.strip()}); "
                               'name the file itself in "..." or <...>')
                    continue
                quote, name = m.group(1), m.group(2).replace("\\", "/")
                spelled = f'"{name}"' if quote == '"' else f"<{name}>"
                # Files outside the tree are the system's and the libraries'; of those only Qt is refused.
                targets = [t for t in self.targets(path, quote, name) if t.is_relative_to(self.root)]
                if not targets and is_qt(name) and QT not in RULES[unit]:
                    self.error(f"{where} includes {spelled}, a Qt header: Qt may be included only by "
                               f"{', '.join(describe(u) for u in RULES if QT in RULES[u])}")
                for target in targets:
                    target_rel = self.rel(target)
                    target_unit = unit_of(target_rel)
                    if target_unit is None:
                        self.error(f"{where} includes {spelled} = {target_rel}, which belongs to no layer "
                                   "or folder that RULES knows")
                    elif target_unit not in RULES[unit]:
                        why = f"{describe(unit)} may include only {allowed_text(unit)}"
                        if unit.startswith("src/tallywick/") and target_unit.startswith("src/tallywick/"):
                            own = ", ".join(n for n in LAYERS if layer(n) in RULES[unit])
                            why = (f"{describe(target_unit)} is above {describe(unit)}, and a layer may "
                                   f"include only itself and the layers to its left ({own})")
                        self.error(f"{where} includes {spelled} = {target_rel} ({describe(target_unit)}): "
                                   f"{why}")
                    if target_unit and target.suffix.lower() not in SOURCE_SUFFIXES and target not in seen:
                        seen.add(target)  # a header by another name is checked as well
                        queue.append(target)
        return checked, includes


def check(root):
    tree = Tree(root)
    checked, includes = tree.check()
    return tree.errors, checked, includes


# --- self-test -----------------------------------------------------------------------------------------

# A small tree with the same folders; each case below adds files to a fresh copy of it.
BASE = {
    "CMakeLists.txt": "",
    "src/tallywick/common/CMakeLists.txt":
        "target_include_directories(tw_common PUBLIC ${PROJECT_SOURCE_DIR}/src)\n",
    "src/tallywick/common/log.h": "#pragma once\n#include <string>\n",
    "src/tallywick/capture/wireformat.h": '#pragma once\n#include "tallywick/common/log.h"\n',
    "src/tallywick/recognition/models.h": '#pragma once\n#include "tallywick/capture/wireformat.h"\n',
    "src/tallywick/storage/store.h": '#pragma once\n#include "tallywick/recognition/models.h"\n',
    "src/tallywick/service/items.h": '#pragma once\n#include "tallywick/storage/store.h"\n',
    "src/tallywick/shell/cli.h": '#pragma once\n#include "tallywick/service/items.h"\n',
    "src/tallywick/gui/theme.h": '#pragma once\n#include <QString>\n#include "tallywick/shell/cli.h"\n',
    "src/tallywick/gui/format.h": "#pragma once\n",
    "src/tallywick/gui/dialogs/roles.h": '#pragma once\n#include "../theme.h"\n',
    "src/tallywick/main.cpp": '#include "tallywick/gui/theme.h"\n#include "tallywick/shell/cli.h"\n',
    "tests/support/CMakeLists.txt":
        "target_include_directories(tw_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})\n",
    "tests/support/tallywick_test/temp_dir.h": "#pragma once\n",
    "tests/support/tallywick_test/wire.h": '#pragma once\n#include "tallywick/capture/wireformat.h"\n',
    "tests/storage/test_db.h": "#pragma once\n",
    "tests/storage/sample_fights.h": "#pragma once\n",
    "tests/shell/CMakeLists.txt":
        "target_include_directories(tw_shell_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/storage)\n",
    "tools/trafficgen/CMakeLists.txt":
        "target_include_directories(tw_trafficgen PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)\n",
    "tools/trafficgen/trafficgen.h": '#pragma once\n#include "tallywick_test/wire.h"\n',
    "tools/trafficgen/layout.h": "#pragma once\n",
    "tools/demo/demo_items.cpp": '#include "tallywick/storage/store.h"\n',
    "bench/CMakeLists.txt":
        "target_include_directories(storage_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/storage)\n",
    "bench/storage_bench.cpp": '#include "tallywick/storage/store.h"\n#include "sample_fights.h"\n',
    "docs/notes.h": "#pragma once\n",
}

STORAGE = "src/tallywick/storage/planted.cpp"
COMMON = "src/tallywick/common/planted.cpp"

# (what is planted, expected outcome, files to add). A refused case must be reported at the file named
# first (an allowed one must leave the tree without any error).
CASES = [
    # The layers.
    ("same layer", "allowed", {STORAGE: '#include "tallywick/storage/store.h"\n'}),
    ("lower layer", "allowed", {STORAGE: '#include "tallywick/common/log.h"\n'}),
    ("higher layer", "refused", {STORAGE: '#include "tallywick/gui/theme.h"\n'}),
    ("common is below everything", "refused", {COMMON: '#include "tallywick/capture/wireformat.h"\n'}),
    ("higher layer, spaced directive", "refused", {STORAGE: '  #  include   "tallywick/service/items.h"\n'}),
    ("higher layer in a subfolder", "refused", {STORAGE: '#include "tallywick/gui/dialogs/roles.h"\n'}),
    ("relative include of a higher layer", "refused", {STORAGE: '#include "../gui/theme.h"\n'}),
    ("relative include of a lower layer", "allowed", {STORAGE: '#include "../common/log.h"\n'}),
    ("relative include within gui's subfolders", "allowed",
     {"src/tallywick/gui/views/planted.cpp": '#include "../dialogs/roles.h"\n'}),
    ("path through .. from the include root", "refused",
     {STORAGE: '#include "tallywick/storage/../gui/theme.h"\n'}),
    ("relative include from a header's own folder", "refused",
     {"src/tallywick/capture/planted.h": '#include "../storage/store.h"\n'}),
    ("angle brackets", "refused", {STORAGE: "#include <tallywick/gui/format.h>\n"}),
    ("angle brackets, lower layer", "allowed", {STORAGE: "#include <tallywick/common/log.h>\n"}),
    ("backslashes", "refused", {STORAGE: '#include "..\\gui\\theme.h"\n'}),
    ("other letter case", "refused", {STORAGE: '#include "tallywick/GUI/Theme.h"\n'}),
    ("absolute path", "refused", {STORAGE: '#include "{root}/src/tallywick/gui/theme.h"\n'}),
    ("include_next", "refused", {STORAGE: '#include_next "tallywick/gui/theme.h"\n'}),
    ("digraph directive", "refused", {STORAGE: '%:include "tallywick/gui/theme.h"\n'}),
    ("link into a higher layer", "refused",
     {STORAGE: '#include "alias/theme.h"\n', "src/tallywick/storage/alias": "->../gui"}),
    ("include folder added by CMake", "refused",
     {STORAGE: '#include "format.h"\n', "src/tallywick/storage/CMakeLists.txt":
      "target_include_directories(tw_storage PRIVATE\n  ${PROJECT_SOURCE_DIR}/src/tallywick/gui)\n"}),
    ("include folder CMake names in a way the check cannot read", "refused",
     {"src/tallywick/storage/CMakeLists.txt": "target_include_directories(tw_storage PRIVATE ${HERE}/x)\n"}),
    ("header by another name, checked through its includer", "refused",
     {"src/tallywick/storage/planted.def": '#include "../gui/theme.h"\n',
      STORAGE: '#include "planted.def"\n'}),
    ("file of the tree outside every folder", "refused", {STORAGE: '#include "../../../docs/notes.h"\n'}),
    ("file in a layer folder without a rule", "refused", {"src/tallywick/extra/planted.h": "#pragma once\n"}),
    ("file beside main.cpp", "refused", {"src/tallywick/planted.cpp": "int x;\n"}),
    ("tool without a rule", "refused", {"tools/newtool/planted.cpp": "int main() {}\n"}),
    # Comments and literals.
    ("comment naming another path", "refused",
     {STORAGE: '#include "tallywick/gui/theme.h" // was "tallywick/common/log.h"\n'}),
    ("block comment naming another path", "refused",
     {STORAGE: '#include "tallywick/gui/theme.h" /* "tallywick/common/log.h" */\n'}),
    ("further paths after the first (the compiler warns and takes the first)", "refused",
     {STORAGE: '#include "tallywick/gui/theme.h" "tallywick/common/log.h"\n'}),
    ("commented-out include", "allowed", {STORAGE: '// #include "tallywick/gui/theme.h"\n'}),
    ("include inside a block comment", "allowed",
     {STORAGE: '/*\n#include "tallywick/gui/theme.h"\n*/\n#include "tallywick/common/log.h"\n'}),
    ("include after a block comment on its line", "refused",
     {STORAGE: '/* moved */ #include "tallywick/gui/theme.h"\n'}),
    ("include after a block comment that spans lines", "refused",
     {STORAGE: '/* moved\n */ #include "tallywick/gui/theme.h"\n'}),
    ("comment continued by a splice", "allowed", {STORAGE: '// old \\\n#include "tallywick/gui/theme.h"\n'}),
    ("include split by a splice", "refused", {STORAGE: '#include \\\n"tallywick/gui/theme.h"\n'}),
    ("comment opener inside a string", "refused",
     {STORAGE: 'const char* s = "/*";\n#include "tallywick/gui/theme.h"\n// */\n'}),
    ("comment opener inside a raw string", "refused",
     {STORAGE: 'auto r = R"x(")x"; auto s = "/*";\n#include "tallywick/gui/theme.h"\n// */\n'}),
    ("comment opener inside a character", "refused",
     {STORAGE: "char c = '\"'; auto s = \"/*\";\n#include \"tallywick/gui/theme.h\"\n// */\n"}),
    ("digit separators", "refused",
     {STORAGE: 'int n = 1\'0 + sizeof("\'"); auto s = "x/*";\n#include "tallywick/gui/theme.h"\n'}),
    ("include through a macro", "refused", {STORAGE: '#define H "tallywick/gui/theme.h"\n#include H\n'}),
    # Qt, in every spelling it installs.
    *[(f"Qt as {name}", "refused", {STORAGE: f"#include {name}\n"}) for name in (
        "<QString>", "<QtCore/QString>", "<QtCore>", "<qstring.h>", "<QtCore/qstring.h>",
        "<QtWidgets/QWidget>", '"QString"', "<qt6/QtCore/qstring.h>", "<qtcore-config.h>", "<Qt>",
        "</usr/include/x86_64-linux-gnu/qt6/QtCore/qstring.h>", "<qtcore/qstring.h>", '"QtCore\\QString"')],
    ("Qt in common", "refused", {COMMON: "#include <QtGlobal>\n"}),
    ("Qt in shell", "refused", {"src/tallywick/shell/planted.cpp": "#include <QObject>\n"}),
    ("Qt in main.cpp", "refused", {MAIN: '#include "tallywick/gui/theme.h"\n#include <QApplication>\n'}),
    ("Qt in gui", "allowed",
     {"src/tallywick/gui/planted.cpp": "#include <QtWidgets/QWidget>\n#include <qstring.h>\n"}),
    ("headers that are not Qt's", "allowed", {STORAGE: "#include <queue>\n#include <qrencode.h>\n"
                                              "#include <quadmath.h>\n#include <QuantLib/quantlib.hpp>\n"
                                              "#include <sqlite3.h>\n#include <sys/queue.h>\n"}),
    ("main.cpp includes every layer", "allowed",
     {MAIN: '#include "tallywick/gui/theme.h"\n#include "tallywick/common/log.h"\n'}),
    # Tests, tools and benchmarks.
    ("test of a layer: its layer, lower layers, support, helpers, generator", "allowed",
     {"tests/storage/planted_test.cpp": '#include "tallywick/storage/store.h"\n'
      '#include "tallywick/common/log.h"\n'
      '#include "tallywick_test/temp_dir.h"\n#include "test_db.h"\n#include "trafficgen/trafficgen.h"\n'}),
    ("test of a layer includes a higher layer", "refused",
     {"tests/storage/planted_test.cpp": '#include "tallywick/service/items.h"\n'}),
    ("test of a layer includes Qt", "refused", {"tests/storage/planted_test.cpp": "#include <QString>\n"}),
    ("test helper includes a higher layer", "refused",
     {"tests/capture/planted.h": "#include <tallywick/storage/store.h>\n"}),
    ("test includes another layer's test helper", "refused",
     {"tests/capture/planted_test.cpp": '#include "sample_fights.h"\n'}),
    ("shell tests include the storage tests' helper", "allowed",
     {"tests/shell/planted_test.cpp": '#include "test_db.h"\n'}),
    ("window tests include everything", "allowed",
     {"tests/gui/planted_test.cpp": '#include "tallywick/gui/theme.h"\n#include <QtTest/QTest>\n'
      '#include "tallywick_test/temp_dir.h"\n#include "sample_fights.h"\n'}),
    ("test support includes a higher layer", "refused",
     {"tests/support/tallywick_test/planted.h": '#include "tallywick/storage/store.h"\n'}),
    ("fuzz target includes the test support", "refused",
     {"tests/fuzz/planted.cpp": '#include "tallywick/recognition/models.h"\n'
      '#include "tallywick_test/wire.h"\n'}),
    ("generator includes its own header and the support", "allowed",
     {"tools/trafficgen/planted.cpp": '#include "layout.h"\n#include "tallywick_test/wire.h"\n'}),
    ("generator includes recognition", "refused",
     {"tools/trafficgen/planted.cpp": '#include "tallywick/recognition/models.h"\n'}),
    ("demo tool includes gui and Qt", "allowed",
     {"tools/demo/planted.cpp": '#include "tallywick/gui/theme.h"\n#include <QApplication>\n'}),
    ("demo tool includes the test support", "refused",
     {"tools/demo/planted.cpp": '#include "tallywick_test/temp_dir.h"\n'}),
    ("benchmark includes gui, Qt, support, generator and sample fights", "allowed",
     {"bench/planted_bench.cpp": '#include "tallywick/gui/theme.h"\n#include <QApplication>\n'
      '#include "tallywick_test/wire.h"\n#include "trafficgen/trafficgen.h"\n#include "sample_fights.h"\n'}),
    ("benchmark includes a test's helper it does not use", "refused",
     {"bench/planted_bench.cpp": '#include "../tests/gui/planted.h"\n',
      "tests/gui/planted.h": "#pragma once\n"}),
]


def plant(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if path.is_symlink() or path.exists():
            path.unlink()
        if text.startswith("->"):
            path.symlink_to(text[2:])
        else:
            path.write_text(text.replace("{root}", str(root)))


def self_test():
    failures = []
    with tempfile.TemporaryDirectory(prefix="check-layers-") as scratch:
        base = Path(scratch) / "base"
        plant(base, BASE)
        errors, _, _ = check(base)
        if errors:
            failures.append("the scratch tree itself does not pass:\n    " + "\n    ".join(errors))
        for number, (name, expected, files) in enumerate(CASES, 1):
            root = Path(scratch) / f"case{number}"
            shutil.copytree(base, root, symlinks=True)
            plant(root, files)
            errors, _, _ = check(root)
            first = next(iter(files))
            report = "\n    ".join(errors) if errors else "nothing reported"
            if expected == "allowed" and errors:
                failures.append(f"case {number} ({name}) should pass but was refused:\n    {report}")
            elif expected == "refused" and not any(e.startswith(f"check-layers: {first}:") for e in errors):
                failures.append(f"case {number} ({name}) should be refused at {first}, got:\n    {report}")
            elif not all(any(e.startswith(f"check-layers: {f}:") for f in files) for e in errors):
                failures.append(f"case {number} ({name}) is reported at files it did not plant:\n"
                                f"    {report}")
            shutil.rmtree(root)
        # The command itself: its status is what scripts/test sees.
        refused = Path(scratch) / "refused"
        shutil.copytree(base, refused, symlinks=True)
        plant(refused, {STORAGE: '#include "../gui/theme.h"\n'})
        for tree, status in ((base, 0), (refused, 1)):
            run = subprocess.run([sys.executable, __file__, str(tree)], capture_output=True, text=True)
            if run.returncode != status:
                failures.append(f"the command exits with {run.returncode} on {tree.name}, not {status}:\n"
                                f"{run.stdout}{run.stderr}")
    for failure in failures:
        print("check-layers: self-test: " + failure, file=sys.stderr)
    if failures:
        print(f"check-layers: self-test: failed, {len(failures)} problem(s) above", file=sys.stderr)
        return 1
    print(f"check-layers: self-test: all {len(CASES)} cases handled as expected, and the command's status")
    return 0


def main(argv):
    if argv[:1] == ["--self-test"] and len(argv) == 1:
        return self_test()
    if len(argv) > 1 or (argv and argv[0].startswith("-")):
        print("usage: check-layers [--self-test | TREE]", file=sys.stderr)
        return 2
    root = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent
    errors, checked, includes = check(root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check-layers: {len(errors)} refused include(s) or unchecked file(s)", file=sys.stderr)
        return 1
    print(f"check-layers: {checked} files, {includes} includes, each within what its folder may use")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
