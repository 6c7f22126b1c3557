#!/usr/bin/env python3
"""Reads views as the Settings page gets them and checks their shape.

Each file must be strict UTF-8 holding one JSON view, whose objects have
exactly the keys the page reads, in the page's order, with values of the
right types. Prints one line per fault and exits 1 when there is any.
Usage: check_view_json.py FILE...
"""
import json
import sys

TONES = ["plain", "muted", "good", "warn", "bad"]
KINDS = {
    "ready": None, "signIn": None, "openApproval": None, "cancelSignIn": None, "signOut": None,
    "changeFolder": None, "findAutomatically": None, "lookAgain": None, "installAddon": None,
    "declineAddon": None, "setArchiving": "on", "setStartAtLogin": "on", "setSetupCheck": "on",
    "setCharacterData": "on", "openLiveSession": None, "chooseLogs": None, "toggleLog": "id",
    "tickAll": None, "tickNone": None, "setVisibility": "visibility", "uploadLogs": None,
    "cancelUpload": None, "carryOn": None, "startAfresh": None, "openUploadSession": None,
    "setAutoUpdate": "on", "checkForUpdates": None, "installUpdate": None, "close": None,
}


class Faults:
    def __init__(self, name):
        self.name = name
        self.list = []

    def add(self, where, what):
        self.list.append(f"{self.name}: {where}: {what}")


def pairs(value):
    """An object kept as its list of (key, value) pairs."""
    return isinstance(value, list) and all(isinstance(p, tuple) for p in value)


def obj(faults, where, value, keys):
    """Checks an object's keys, in order; gives its members as a dict."""
    if not pairs(value):
        faults.add(where, f"not an object: {value!r}")
        return None
    got = [k for k, _ in value]
    if got != keys:
        faults.add(where, f"keys {got}, wanted {keys}")
        return None
    return dict(value)


def text(faults, where, value):
    if not isinstance(value, str):
        faults.add(where, f"not a text: {value!r}")


def flag(faults, where, value):
    if not isinstance(value, bool):
        faults.add(where, f"not true or false: {value!r}")


def tone(faults, where, value):
    if value not in TONES:
        faults.add(where, f"not a tone: {value!r}")


def array(faults, where, value, check):
    if not isinstance(value, list) or pairs(value) and value:
        faults.add(where, f"not a list: {value!r}")
        return
    for i, item in enumerate(value):
        check(faults, f"{where}[{i}]", item)


def message(faults, where, value):
    if not pairs(value) or not value or value[0][0] != "kind":
        faults.add(where, f"a message starts with \"kind\": {value!r}")
        return
    kind = value[0][1]
    if kind not in KINDS:
        faults.add(where, f"not a kind: {kind!r}")
        return
    field = KINDS[kind]
    m = obj(faults, where, value, ["kind"] + ([field] if field else []))
    if m is None or not field:
        return
    if field == "on":
        flag(faults, where + ".on", m["on"])
    elif field == "id":
        text(faults, where + ".id", m["id"])
    elif m["visibility"] not in ["party", "private", "public"]:
        faults.add(where + ".visibility", f"not a visibility: {m['visibility']!r}")


def line(faults, where, value):
    m = obj(faults, where, value, ["text", "tone", "mono"])
    if m:
        text(faults, where + ".text", m["text"])
        tone(faults, where + ".tone", m["tone"])
        flag(faults, where + ".mono", m["mono"])


def button(faults, where, value):
    m = obj(faults, where, value, ["label", "message", "primary", "enabled"])
    if m:
        text(faults, where + ".label", m["label"])
        message(faults, where + ".message", m["message"])
        flag(faults, where + ".primary", m["primary"])
        flag(faults, where + ".enabled", m["enabled"])


def check_item(faults, where, value):
    m = obj(faults, where, value, ["label", "detail", "checked", "enabled", "message"])
    if m:
        text(faults, where + ".label", m["label"])
        text(faults, where + ".detail", m["detail"])
        flag(faults, where + ".checked", m["checked"])
        flag(faults, where + ".enabled", m["enabled"])
        message(faults, where + ".message", m["message"])


def choice_option(faults, where, value):
    m = obj(faults, where, value, ["label", "selected", "enabled", "message"])
    if m:
        text(faults, where + ".label", m["label"])
        flag(faults, where + ".selected", m["selected"])
        flag(faults, where + ".enabled", m["enabled"])
        message(faults, where + ".message", m["message"])


def progress_row(faults, where, value):
    m = obj(faults, where, value, ["label", "detail", "permille", "tone"])
    if m:
        text(faults, where + ".label", m["label"])
        text(faults, where + ".detail", m["detail"])
        p = m["permille"]
        if p is not None and (isinstance(p, bool) or not isinstance(p, int) or not 0 <= p <= 1000):
            faults.add(where + ".permille", f"not null or 0 to 1000: {p!r}")
        tone(faults, where + ".tone", m["tone"])


BLOCKS = {
    "lines": (["lines"], {"lines": lambda f, w, v: array(f, w, v, line)}),
    "status": (["lines"], {"lines": lambda f, w, v: array(f, w, v, line)}),
    "buttons": (["buttons"], {"buttons": lambda f, w, v: array(f, w, v, button)}),
    "checklist": (["items", "empty"], {
        "items": lambda f, w, v: array(f, w, v, check_item),
        "empty": lambda f, w, v: v is None or text(f, w, v),
    }),
    "choice": (["label", "options"], {
        "label": text,
        "options": lambda f, w, v: array(f, w, v, choice_option),
    }),
    "progress": (["rows"], {"rows": lambda f, w, v: array(f, w, v, progress_row)}),
}


def block(faults, where, value):
    if not pairs(value) or not value or value[0][0] != "type" or value[0][1] not in BLOCKS:
        faults.add(where, f"a block starts with a known \"type\": {value!r}")
        return
    keys, checks = BLOCKS[value[0][1]]
    m = obj(faults, where, value, ["type"] + keys)
    if m:
        for key, check in checks.items():
            check(faults, f"{where}.{key}", m[key])


def section(faults, where, value):
    keys = [k for k, _ in value] if pairs(value) else []
    has_blocks = "blocks" in keys
    m = obj(faults, where, value, ["id", "title", "lines"] + (["blocks"] if has_blocks else []) + ["buttons"])
    if not m:
        return
    text(faults, where + ".id", m["id"])
    text(faults, where + ".title", m["title"])
    array(faults, where + ".lines", m["lines"], line)
    if has_blocks:
        if m["blocks"] == []:
            faults.add(where + ".blocks", "written though empty")
        array(faults, where + ".blocks", m["blocks"], block)
    array(faults, where + ".buttons", m["buttons"], button)


def view(faults, value):
    keys = [k for k, _ in value] if pairs(value) else []
    has_scroll = "scrollTo" in keys
    m = obj(faults, "view", value,
            ["title", "intro", "notice", "sections", "done", "footer"] + (["scrollTo"] if has_scroll else []))
    if not m:
        return
    text(faults, "title", m["title"])
    array(faults, "intro", m["intro"], text)
    if m["notice"] is not None:
        line(faults, "notice", m["notice"])
    array(faults, "sections", m["sections"], section)
    button(faults, "done", m["done"])
    text(faults, "footer", m["footer"])
    if has_scroll:
        s = obj(faults, "scrollTo", m["scrollTo"], ["section", "n"])
        if s:
            text(faults, "scrollTo.section", s["section"])
            n = s["n"]
            if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n < 2**32:
                faults.add("scrollTo.n", f"not an unsigned 32-bit number: {n!r}")


def main(files):
    faults = []
    for name in files:
        f = Faults(name)
        try:
            with open(name, encoding="utf-8", errors="strict") as stream:
                value = json.load(stream, object_pairs_hook=lambda p: p)
        except (UnicodeDecodeError, ValueError) as e:
            f.add("file", f"not UTF-8 JSON: {e}")
        else:
            view(f, value)
        faults += f.list
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
