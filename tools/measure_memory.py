#!/usr/bin/env python3
"""Resident memory over a long run of commands, in one brenvik_command process.

Writes the tests' small models (build/tools/make_checkpoint --designed: a speech model
that hears "hello world" in its WAV; the translation test packs of
build/tests/pipeline/translate/packs), serves the speech model on 127.0.0.1 for the
download command, and puts stand-ins for espeak-ng, dbus-send and xdg-open first in the
PATH, so that speak and reveal_file start their children without sound or a file manager.
Then runs one `brenvik_command --script` with ROUNDS rounds of COMMANDS mixed commands
(every command of the command surface, several language directions, files transcribed,
downloads, recordings when a sound server is there, and some errors), the same mix in each
round, and prints the process's resident memory once the model has loaded and after each
round, with the glibc malloc arenas' heaps as /proc/PID/smaps shows them (each arena
beside the main one is a 64 MiB reservation: its count and resident part).

  tools/measure_memory.py [--build build] [--rounds 10] [--commands 2000]
                          [--kinds NAME,...] [--rig] [--env NAME=VALUE ...] [--seed N]

--kinds runs only those kinds of the mix (see KINDS), to find which fills the memory.
--rig starts the test rig (tests/rig/start.sh) so that the recordings really record.
The run ends with a table; the goal is the last round within 1.2x of the second.
"""
import argparse
import hashlib
import json
import os
import random
import struct
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import http.server

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEAP = 64 << 20  # glibc's HEAP_MAX_SIZE on 64-bit: every non-main arena heap reserves this

# The stand-ins: espeak-ng lists two voices and swallows its text; the desktop's helpers
# answer at once.
ESPEAK = """#!/bin/sh
case "$*" in *--voices*)
  echo "Pty Language       Age/Gender VoiceName          File                 Other Languages"
  echo " 5  en-us           --/M      English_(America)  gmw/en-US"
  echo " 5  de              --/M      German             gmw/de"
  exit 0;;
esac
cat >/dev/null
"""
TRUE = "#!/bin/sh\nexit 0\n"


def kinds(work, recording):
    """name -> (weight, script lines). Each line but the waits is one command."""
    wav = os.path.join(work, "speech.wav")
    long_wav = os.path.join(work, "long.wav")
    t = lambda text, a, b: 'translate_text ' + json.dumps({"text": text, "from": a, "to": b})
    rec_wait = ["wait session-ended 60"] if recording else []
    return {
        "get_status": (2, ["get_status"]),
        "translate_de_fr": (2, [t("hallo", "de", "fr")]),
        "translate_en_pl": (1, [t("hello", "en", "pl")]),
        "translate_fr_en": (1, [t("bonjour", "fr", "en")]),
        "translate_en_nl": (1, [t("world", "en", "nl")]),
        "translate_en_de": (1, [t("hello world", "en", "de")]),
        "transcribe_file": (2, ['transcribe_file ' + json.dumps({"path": wav, "from": "en", "to": "fr"}),
                                "wait session-ended 60"]),
        "transcribe_detect": (1, ['transcribe_file ' + json.dumps({"path": wav, "to": "de"}),
                                  "wait session-ended 60"]),
        "download": (0.5, ['download {"id":"brenvik"}', "wait download 60"]),
        "long_files": (0.3, ['transcribe_file ' + json.dumps({"path": long_wav, "from": "en", "to": "de"})] * 2 +
                       ["get_status"]),
        # Files opened one after another, as fast as the page sends them: their threads
        # overlap, each waiting for the speech worker; get_status waits behind them.
        "open_files": (1, ['transcribe_file ' + json.dumps({"path": wav, "from": "en", "to": "de"})] * 4 +
                       ["get_status"]),
        "download_unknown": (0.5, ['download {"id":"xx"}']),
        "cancel_download": (0.5, ['cancel_download {"id":"brenvik"}']),
        "delete_language": (0.5, ['delete_language {"code":"es"}']),
        "hold": (1, ['start_recording {"live":false,"meeting":false,"to":"fr"}', "stop_recording"] + rec_wait),
        "meeting": (0.5, ['start_recording ' + json.dumps({"live": True, "meeting": True, "from": "en", "to": "fr"}),
                          "stop_recording"] + rec_wait),
        "speak": (1, ['speak {"text":"hello there","language":"en"}', "stop_speaking"]),
        "reveal_file": (1, ['reveal_file ' + json.dumps({"path": wav})]),
        "get_dictation": (1, ["get_dictation"]),
        "set_dictation": (1, ['set_dictation {"enabled":true,"defaultMode":"translated"}']),
        "set_dictation_mode": (1, ['set_dictation_mode {"mode":"spoken"}']),
        "set_target_language": (1, ['set_target_language {"code":"fr"}']),
        "open_accessibility_settings": (1, ["open_accessibility_settings"]),
        "errors": (1, ['translate_text {"text":"hello","to":"fr"}', "get_Status",
                       'transcribe_file ' + json.dumps({"path": wav + ".gone", "to": "fr"})]),
    }


def one_round(mix, commands, rng):
    """One round's lines: whole kinds drawn by weight until `commands` commands."""
    names = sorted(mix)
    weights = [mix[n][0] for n in names]
    lines, count = [], 0
    while count < commands:
        lines += mix[rng.choices(names, weights)[0]][1]
        count = sum(1 for line in lines if not line.startswith("wait "))
    return lines


def write_models(build, work, long_seconds):
    wav = os.path.join(work, "speech.wav")
    subprocess.run([os.path.join(build, "tools", "make_checkpoint"), "--designed",
                    os.path.join(work, "brenvik.qelt"), wav], check=True, stdout=subprocess.DEVNULL)
    # The long file: the 2 s burst again and again, heard as "hello world" each time.
    data = open(wav, "rb").read()
    samples = data[44:] * max(1, round(long_seconds / 2))
    with open(os.path.join(work, "long.wav"), "wb") as f:
        f.write(data[:4] + struct.pack("<I", 36 + len(samples)) + data[8:40] + struct.pack("<I", len(samples)) + samples)
    models = os.path.join(work, "models")
    os.makedirs(models)
    shutil.copy(os.path.join(work, "brenvik.qelt"), models)
    built = os.path.join(build, "tests", "pipeline", "translate", "packs")
    if not os.path.exists(os.path.join(built, ".built")):
        sys.exit("no test packs in %s: build the target translate_test_data" % built)
    # No Spanish pack: delete_language finds nothing to delete and the mix keeps its packs.
    for key in ("de_en", "en_de", "en_fr", "fr_en", "en_pl", "en_nl"):
        shutil.copytree(os.path.join(built, key), os.path.join(models, "packs", key))
    return models


def serve(folder):
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=folder, **k)
    http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def write_catalogue(build, work, port):
    model = open(os.path.join(work, "brenvik.qelt"), "rb").read()
    catalogue = json.load(open(os.path.join(build, "pipeline", "models", "models.json")))
    catalogue["brenvik"] = {"url": "http://127.0.0.1:%d/brenvik.qelt" % port, "size": len(model),
                            "sha256": hashlib.sha256(model).hexdigest()}
    path = os.path.join(work, "catalogue.json")
    json.dump(catalogue, open(path, "w"))
    return path


def stand_ins(work):
    folder = os.path.join(work, "bin")
    os.makedirs(folder)
    for name, text in (("espeak-ng", ESPEAK), ("dbus-send", TRUE), ("xdg-open", TRUE)):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return folder


def resident_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def census(pid):
    """Resident MB by kind of mapping: the main arena's heap ([heap]); the heaps of the
    other malloc arenas (each a 64 MiB-aligned anonymous reservation of 64 MiB: its rw
    part and the ---p rest), with their count; every other anonymous mapping (thread
    stacks, large blocks malloc maps on their own, the engine's buffers)."""
    maps = []
    entry = None
    for line in open("/proc/%d/smaps" % pid):
        first = line.split()
        if "-" in first[0] and len(first) >= 5 and ":" not in first[0]:
            lo, hi = (int(x, 16) for x in first[0].split("-"))
            name = first[5] if len(first) > 5 else ""
            entry = {"lo": lo, "hi": hi, "perms": first[1], "name": name, "rss": 0}
            maps.append(entry)
        elif first[0] == "Rss:" and entry is not None:
            entry["rss"] = int(first[1])
    heap = arena_rss = other = 0
    count = 0
    for i, m in enumerate(maps):
        if m["name"] == "[heap]":
            heap += m["rss"]
            continue
        if m["name"]:
            continue
        end = m["hi"]
        if end - m["lo"] < HEAP and i + 1 < len(maps) and maps[i + 1]["lo"] == end and maps[i + 1]["perms"] == "---p":
            end = maps[i + 1]["hi"]
        if m["lo"] % HEAP == 0 and m["perms"].startswith("rw") and end - m["lo"] == HEAP:
            count += 1
            arena_rss += m["rss"]
        else:
            other += m["rss"]
    return {"heap": heap / 1024, "arenas": count, "arena_mb": arena_rss / 1024, "other": other / 1024}


IN_USE = """set pagination off
python
import gdb
m = gdb.parse_and_eval("mallinfo2()")
print("IN_USE %d %d %d" % (int(m["uordblks"]), int(m["hblkhd"]), len(gdb.selected_inferior().threads())))
end
detach
quit
"""


def in_use(pid, work):
    """(MB malloc holds for the program, of them MB in blocks mapped on their own, threads
    alive), asked of the process by gdb; None without gdb."""
    path = os.path.join(work, "in-use.gdb")
    with open(path, "w") as f:
        f.write(IN_USE)
    try:
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-x", path], capture_output=True, text=True,
                             timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.splitlines():
        if line.startswith("IN_USE "):
            used, mapped, threads = (int(x) for x in line.split()[1:])
            return (used + mapped) / 2**20, mapped / 2**20, threads
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--commands", type=int, default=2000, help="commands per round")
    parser.add_argument("--kinds", help="only these kinds of the mix, comma-separated")
    parser.add_argument("--rig", action="store_true", help="start the test rig, so that recordings record")
    parser.add_argument("--env", nargs="*", default=[], help="NAME=VALUE for brenvik_command's environment")
    parser.add_argument("--seed", type=int, default=54)
    parser.add_argument("--processors", help="run brenvik_command on these processors only (taskset -c), e.g. 0")
    parser.add_argument("--in-use", action="store_true",
                        help="also ask the process (gdb, with the C library's debug symbols) how much of the "
                        "memory malloc holds is in use, and how many threads are alive")
    parser.add_argument("--long-seconds", type=float, default=30, help="length of the long WAV (the short one: 2 s)")
    a = parser.parse_args()
    # The process runs in the work folder: a build folder given relative to here stays found.
    a.build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="measure-memory-")
    rig = os.path.join(work, "rig")
    env = dict(os.environ)
    if a.rig:
        subprocess.run([os.path.join(ROOT, "tests", "rig", "start.sh"), rig], check=True)
        env.update(dict(line.strip().split("=", 1) for line in open(os.path.join(rig, "env")) if "=" in line))
    try:
        models = write_models(a.build, work, a.long_seconds)
        server = serve(work)
        catalogue = write_catalogue(a.build, work, server.server_address[1])
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "Documents"))
        env.update({"HOME": home, "XDG_DOCUMENTS_DIR": os.path.join(home, "Documents"),
                    "PATH": stand_ins(work) + os.pathsep + env.get("PATH", "")})
        env.update(dict(e.split("=", 1) for e in a.env))
        mix = kinds(work, recording="PULSE_SERVER" in env)
        if a.kinds:
            wanted = a.kinds.split(",")
            unknown = [k for k in wanted if k not in mix]
            if unknown:
                sys.exit("unknown kinds %s; the kinds: %s" % (", ".join(unknown), ", ".join(sorted(mix))))
            mix = {k: mix[k] for k in wanted}
        rng = random.Random(a.seed)
        lines = one_round(mix, a.commands, rng)
        # Each round ends with a marker (a name no command has, answered at once) and a
        # pause, in whose middle the memory is read, once the round's threads have ended.
        pause = "sleep %d" % (10 if a.in_use else 2)
        script = ["wait status-changed 60", "round-0", pause]
        for n in range(1, a.rounds + 1):
            script += lines + ["round-%d" % n, pause]
        path = os.path.join(work, "script")
        with open(path, "w") as f:
            f.write("\n".join(script) + "\n")
        command = (["taskset", "-c", a.processors] if a.processors else []) + [
                   os.path.join(a.build, "tools", "brenvik_command"), "--models", models, "--catalogue", catalogue,
                   "--timeout", "120", "--script", path]
        rows, errors, timeouts = [], 0, 0
        print("%d commands a round: %s" % (sum(1 for l in lines if not l.startswith("wait ")),
                                           ", ".join(sorted(mix))), flush=True)
        with subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.PIPE,
                              stderr=open(os.path.join(work, "stderr"), "w"), text=True) as p:
            for line in p.stdout:
                if line.startswith('{"error":"Command round-'):
                    n = int(line.split("round-")[1].split(" ")[0])
                    time.sleep(1)
                    c = census(p.pid)
                    rows.append((n, resident_mb(p.pid), c))
                    print("round %2d: %6.1f MB resident; main heap %5.1f MB, %2d more arenas %5.1f MB, "
                          "other anonymous %5.1f MB" % (n, rows[-1][1], c["heap"], c["arenas"], c["arena_mb"],
                                                         c["other"]), flush=True)
                    if a.in_use:
                        used = in_use(p.pid, work)
                        if used:
                            print("          in use: %.1f MB (%.1f MB of it mapped on its own), %d threads" % used,
                                  flush=True)
                elif line.startswith('{"error":"timed out'):
                    timeouts += 1
                    print("   ", line.strip(), flush=True)
                elif line.startswith('{"error"'):
                    errors += 1
        print()
        print("| round | resident MB | main heap MB | more arenas | their MB | other anonymous MB |")
        print("|---|---|---|---|---|---|")
        for n, mb, c in rows:
            print("| %s | %.1f | %.1f | %d | %.1f | %.1f |" % ("after load" if n == 0 else n, mb, c["heap"], c["arenas"],
                                                         c["arena_mb"], c["other"]))
        if len(rows) > 2:
            print("\nlast round / round 1: %.2f, / round 2: %.2f (goal: at most 1.2)" % (
                rows[-1][1] / rows[1][1], rows[-1][1] / rows[2][1]))
        print("error replies: %d (the mix's own errors included), time-outs: %d" % (errors, timeouts), flush=True)
    finally:
        if a.rig:
            subprocess.run([os.path.join(ROOT, "tests", "rig", "stop.sh"), rig])
        print("work folder:", work, file=sys.stderr)


if __name__ == "__main__":
    main()
