#!/usr/bin/env python3
"""What the windows cost while the program works, in the test rig.

Starts the rig (tests/rig/start.sh: Xvfb and a PulseAudio server whose virtual microphone
is fed by the null sink "vmic"), writes random-weight models (window_load --make-models),
makes a ~40 s Arabic WAV with espeak-ng and a microphone feed (that speech over pink
noise, played into "vmic" without end, so the meter always moves), then for each set of
processors:
  - runs build/tools/window_load (the application with both windows) pinned there with the
    X server, which drives each state through the page and reports the web process's and
    the X server's share of a processor per state, and Open WAV…'s time from the
    transcribe_file command to "session-ended";
  - runs build/tools/brenvik_command on the same file and processors, timed from its
    transcribe_file reply (the command's start) to "session-ended".
The sound server and the feed run on the other processors. The models have random
weights: the times show the window's cost beside the engine, not a real model's speed.

  tools/measure_window.py [--build build] [--processors 0,1 0-3] [--nice N] [--env NAME=VALUE ...]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

NICE = []  # ["nice", "-n", N] with --nice
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDENTIFIER = "com.qartex.brenviktranslator"
ARABIC = ("مرحبا بكم في هذا الاختبار. نتحدث اليوم عن الطقس والسفر والعمل. "
          "الجو جميل في الصباح، ونذهب إلى السوق لشراء الخبز والفاكهة. ")


def processors(cpus):
    out = []
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def others(cpus):
    mine = set(processors(cpus))
    # Of the processors this script may use: started under taskset, the sound server and
    # the feed keep off the processors other programs were given.
    rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in mine]
    return ",".join(map(str, rest or sorted(mine)))


def pin(pid, cpus):
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True, stdout=subprocess.DEVNULL)


def make_audio(work):
    speech = os.path.join(work, "speech.wav")
    raw = os.path.join(work, "speech-raw.wav")
    subprocess.run(["espeak-ng", "-v", "ar", "-s", "140", "-w", raw, ARABIC * 6], check=True)
    # 16 kHz mono, cut or padded to 40 s.
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", speech, "pad", "0", "40", "trim", "0", "40"],
                   check=True)
    feed = os.path.join(work, "feed.wav")
    noise = os.path.join(work, "noise.wav")
    subprocess.run(["sox", "-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", "40", "pinknoise", "vol", "0.15"],
                   check=True)
    subprocess.run(["sox", "-m", speech, noise, feed], check=True)
    return speech, feed


def run_window(build, rig_env, work, speech, cpus, extra_env, xvfb, file_only=False, states=None, file_repeats=1):
    home = os.path.join(work, "home-" + cpus)
    shutil.rmtree(home, ignore_errors=True)
    models = os.path.join(home, "share", IDENTIFIER, "models")
    os.makedirs(os.path.dirname(models))
    shutil.copytree(os.path.join(work, "models"), models)
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME")}
    env.update(rig_env)
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "share"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config")})
    env.update(extra_env)
    rows = []
    command = NICE + ["taskset", "-c", cpus, os.path.join(build, "tools", "window_load"), "--x-server", str(xvfb),
               "--wav", speech] + (["--file-only"] if file_only else []) + (["--states", states] if states else []) + (
               ["--file-repeats", str(file_repeats)] if file_repeats > 1 else [])
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=open(os.path.join(work, "window.log"), "a"),
                          text=True) as p:
        for line in p.stdout:
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
                print("   ", line, flush=True)
    if p.returncode:
        print("    window_load ended with status %d%s" % (
            p.returncode, " (signal %d)" % -p.returncode if p.returncode < 0 else ""), flush=True)
    return rows


def run_tool(build, work, speech, cpus, args):
    script = os.path.join(work, "script")
    with open(script, "w") as f:
        # The Brenvik model loads at the start: the file waits until that is over.
        f.write("sleep 20\ntranscribe_file " + json.dumps(args) + "\nwait session-ended 1800\n")
    command = NICE + ["taskset", "-c", cpus, os.path.join(build, "tools", "brenvik_command"), "--models",
               os.path.join(work, "models"), "--timeout", "1800", "--script", script]
    begun = ended = None
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) as p:
        for line in p.stdout:
            now = time.monotonic()
            if begun is None and line.startswith('{"reply"'):
                begun = now
            if '"event":"session-ended"' in line:
                ended = now
    return None if begun is None or ended is None else ended - begun


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--processors", nargs="+", default=["0,1", "0-3"])
    parser.add_argument("--env", nargs="*", default=[], help="NAME=VALUE for the application's environment")
    parser.add_argument("--nice", type=int, help="niceness of the measured processes and the X server; a negative one "
                        "puts them ahead of other work started from the same session (the kernel weighs "
                        "sessions equally, so programs of other sessions keep their share)")
    parser.add_argument("--file-runs", type=int, default=1,
                        help="Open WAV… and brenvik_command this many times in turn on each set of processors")
    parser.add_argument("--no-tool", action="store_true", help="skip brenvik_command")
    parser.add_argument("--file-repeats", type=int, default=1,
                        help="Open WAV… this many times in a row in the one window process, with its resident "
                        "memory after each (the first run's time is the one compared with brenvik_command)")
    parser.add_argument("--translating-packs", action="store_true",
                        help="ar_en and en_ar packs with random weights that translate (tools/make_random_packs.py) "
                        "instead of empty ones, whose translations fail at once")
    parser.add_argument("--states", help="only these states, comma-separated: rest, file, live, hold, meeting, "
                        "dictation (without file, no Open WAV… and no brenvik_command)")
    a = parser.parse_args()
    if a.nice is not None:
        NICE[:] = ["nice", "-n", str(a.nice)]
    extra_env = dict(e.split("=", 1) for e in a.env)
    work = tempfile.mkdtemp(prefix="measure-window-")
    rig = os.path.join(work, "rig")
    subprocess.run([os.path.join(ROOT, "tests", "rig", "start.sh"), rig], check=True)
    feeder = None
    try:
        rig_env = dict(line.strip().split("=", 1) for line in open(os.path.join(rig, "env")) if "=" in line)
        os.environ.update(rig_env)
        subprocess.run([os.path.join(a.build, "tools", "window_load"), "--make-models", os.path.join(work, "models")],
                       check=True)
        if a.translating_packs:
            subprocess.run([os.path.join(ROOT, ".venv", "bin", "python"), os.path.join(ROOT, "tools", "make_random_packs.py"),
                            os.path.join(work, "models", "packs")], check=True)
        speech, feed = make_audio(work)
        xvfb = int(open(os.path.join(rig, "xvfb.pid")).read())
        pulse = int(open(os.path.join(rig, "pulse.pid")).read())
        if a.nice is not None:
            subprocess.run(["renice", "-n", str(a.nice), "-p", str(xvfb)], check=True, stdout=subprocess.DEVNULL)
        results = []
        for cpus in a.processors:
            pin(xvfb, cpus)
            pin(pulse, others(cpus))
            feeder = subprocess.Popen(["taskset", "-c", others(cpus), "sh", "-c",
                                       "while :; do paplay -d vmic '%s'; done" % feed], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            print("processors %s (load average %s)" % (cpus, open("/proc/loadavg").read().split()[0]), flush=True)
            rows = run_window(a.build, rig_env, work, speech, cpus, extra_env, xvfb, states=a.states,
                              file_repeats=a.file_repeats)
            file_args = next((r["file_args"] for r in rows if "file_args" in r), None)
            times = []  # (window, tool) per pair
            for n in range(a.file_runs):
                if n > 0:
                    again = run_window(a.build, rig_env, work, speech, cpus, extra_env, xvfb, file_only=True)
                    rows += [dict(r, state=r["state"] + " (again)") for r in again if "state" in r and "file" in r["state"]]
                    window_s = next((r["command_to_ended_s"] for r in again if "command_to_ended_s" in r), None)
                else:
                    window_s = next((r["command_to_ended_s"] for r in rows if "command_to_ended_s" in r), None)
                tool_s = run_tool(a.build, work, speech, cpus, file_args) if file_args and not a.no_tool else None
                print("    Open WAV… %s s, brenvik_command %s s" % (window_s, tool_s), flush=True)
                times.append((window_s, tool_s))
            for line in open(os.path.join(work, "window.log")):
                if line.startswith("window_load:"):
                    print("   ", line.strip(), flush=True)
            os.killpg(feeder.pid, 15)
            feeder.wait()
            feeder = None
            results.append((cpus, rows, times))
        print()
        print("| state | processors | web process | X server | sum | program | others on them |")
        print("|---|---|---|---|---|---|---|")
        for cpus, rows, _ in results:
            for r in rows:
                if "state" in r:
                    print("| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
                        r["state"], cpus, r["web"], r["x"], r["web"] + r["x"], r["program"], r["others"]))
        print()
        print("| Open WAV… of the 40 s Arabic WAV | processors | window (s) | brenvik_command (s) | ratio |")
        print("|---|---|---|---|---|")
        for cpus, rows, times in results:
            meeting = next((r["stop_to_ended_s"] for r in rows if "stop_to_ended_s" in r), None)
            for window_s, tool_s in times:
                ratio = "%.2f" % (window_s / tool_s) if window_s and tool_s else "-"
                print("| command to session-ended | %s | %s | %s | %s |" % (
                    cpus, "%.1f" % window_s if window_s else "-", "%.1f" % tool_s if tool_s else "-", ratio))
            print("| 30 s Arabic meeting, Stop to session-ended | %s | %s | | |" % (
                cpus, "%.1f" % meeting if meeting else "-"))
    finally:
        if feeder:
            os.killpg(feeder.pid, 15)
        subprocess.run([os.path.join(ROOT, "tests", "rig", "stop.sh"), rig])
        print("work folder:", work, file=sys.stderr)


if __name__ == "__main__":
    main()
