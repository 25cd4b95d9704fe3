import { test } from "node:test";
import assert from "node:assert/strict";
import { Recorder, talkView, spaceDrivesRecording } from "../../frontend/assets/main/main-view.js";

// A core whose replies the test settles by hand, recording every command sent.
function scriptedCore() {
  const sent = [];
  const pending = [];
  const core = {
    sent,
    call(command, args) {
      sent.push({ command, args });
      return new Promise((resolve, reject) => pending.push({ command, resolve, reject }));
    },
    answer(command, value = null) {
      const i = pending.findIndex((p) => p.command === command);
      assert.ok(i >= 0, `no pending ${command}`);
      pending.splice(i, 1)[0].resolve(value);
    },
    refuse(command, message) {
      const i = pending.findIndex((p) => p.command === command);
      assert.ok(i >= 0, `no pending ${command}`);
      pending.splice(i, 1)[0].reject(message);
    },
    commands: () => sent.map((s) => s.command),
  };
  return core;
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

function recorder(core) {
  const errors = [];
  let changes = 0;
  const r = new Recorder({
    call: core.call,
    onChange: () => changes++,
    onError: (message) => errors.push(message),
  });
  return { r, errors, changes: () => changes };
}

const HOLD = { live: false, meeting: false, from: null, to: "de" };

test("hold: a release before the start answered sends the stop only after the answer", async () => {
  const core = scriptedCore();
  const { r, errors } = recorder(core);
  let prepared = 0;
  r.press("hold", HOLD, () => prepared++);
  assert.equal(prepared, 1);
  assert.deepEqual(core.sent, [{ command: "start_recording", args: HOLD }]);
  const stopped = r.release("hold");
  assert.equal(r.recording, false);
  assert.equal(r.busy, true);
  await settle();
  assert.deepEqual(core.commands(), ["start_recording"]);
  core.answer("start_recording");
  await settle();
  assert.deepEqual(core.commands(), ["start_recording", "stop_recording"]);
  core.answer("stop_recording");
  await stopped;
  assert.equal(r.busy, true, "busy lasts until the session ends");
  r.sessionEnded();
  assert.ok(r.idle);
  assert.deepEqual(errors, []);
});

test("hold: a start that fails between press and release shows its error and sends no stop", async () => {
  const core = scriptedCore();
  const { r, errors } = recorder(core);
  r.press("hold", HOLD);
  const stopped = r.release("hold");
  core.refuse("start_recording", "The Brenvik model isn't ready yet.");
  await stopped;
  await settle();
  assert.deepEqual(errors, ["The Brenvik model isn't ready yet."]);
  assert.ok(r.idle);
  assert.deepEqual(core.commands(), ["start_recording"]);
  assert.equal(talkView({ recording: r.recording, busy: r.busy, mode: "hold" }).label, "Hold to talk");
});

test("a start that fails while still held returns to idle; a later release does nothing", async () => {
  const core = scriptedCore();
  const { r, errors } = recorder(core);
  r.press("hold", HOLD);
  core.refuse("start_recording", "Dictation is in progress.");
  await settle();
  assert.ok(r.idle);
  await r.release("hold");
  assert.deepEqual(core.commands(), ["start_recording"]);
  assert.deepEqual(errors, ["Dictation is in progress."]);
});

test("repeated presses while recording or busy start nothing more", async () => {
  const core = scriptedCore();
  const { r } = recorder(core);
  let prepared = 0;
  for (let i = 0; i < 5; i++) r.press("hold", HOLD, () => prepared++);
  assert.equal(prepared, 1);
  core.answer("start_recording");
  const stopped = r.release("hold");
  await settle();
  r.press("hold", HOLD, () => prepared++);
  assert.equal(r.start(HOLD), false, "no start while busy");
  core.answer("stop_recording");
  await stopped;
  assert.deepEqual(core.commands(), ["start_recording", "stop_recording"]);
  assert.equal(prepared, 1);
});

test("live: the first press starts, the second stops, releases do nothing", async () => {
  const core = scriptedCore();
  const { r } = recorder(core);
  const live = { live: true, meeting: false, from: "en", to: "fr" };
  r.press("live", live);
  core.answer("start_recording");
  await r.release("live");
  assert.equal(r.recording, true);
  const stopped = r.press("live", live);
  await settle();
  assert.deepEqual(core.commands(), ["start_recording", "stop_recording"]);
  core.answer("stop_recording");
  await stopped;
  assert.equal(r.busy, true);
});

test("a refused stop ends busy and shows its error", async () => {
  const core = scriptedCore();
  const { r, errors } = recorder(core);
  r.press("hold", HOLD);
  core.answer("start_recording");
  const stopped = r.release("hold");
  await settle();
  core.refuse("stop_recording", "bridge gone");
  await stopped;
  assert.ok(r.idle);
  assert.deepEqual(errors, ["bridge gone"]);
});

test("a file goes from idle to busy; its failure returns to idle with the error", async () => {
  const core = scriptedCore();
  const { r, errors } = recorder(core);
  const args = { path: "/tmp/a.wav", from: null, to: "de" };
  const first = r.transcribeFile(args);
  assert.equal(r.busy, true);
  assert.equal(await r.transcribeFile(args), false, "second file refused while busy");
  core.answer("transcribe_file");
  assert.equal(await first, true);
  assert.equal(r.busy, true);
  r.sessionEnded();
  const second = r.transcribeFile(args);
  core.refuse("transcribe_file", "/tmp/a.wav: not a WAV file");
  assert.equal(await second, false);
  assert.ok(r.idle);
  assert.deepEqual(errors, ["/tmp/a.wav: not a WAV file"]);
  assert.deepEqual(core.commands(), ["transcribe_file", "transcribe_file"]);
});

test("elapsed seconds come from the start time, rounded down", () => {
  let now = 1_000_000;
  const core = scriptedCore();
  const r = new Recorder({ call: core.call, now: () => now });
  r.start({ live: true, meeting: false, from: null, to: "de" });
  now += 75_999;
  assert.equal(r.elapsedSeconds(), 75);
  assert.equal(talkView({ recording: true, busy: false, mode: "live", elapsedSeconds: r.elapsedSeconds() }).elapsed, " · 1:15");
});

test("talk button look and label by state and mode", () => {
  const cases = [
    [{ recording: true, busy: false, mode: "hold" }, "recording", "Release to translate", null],
    [{ recording: true, busy: false, mode: "live", elapsedSeconds: 75 }, "recording", "Stop", " · 1:15"],
    [{ recording: true, busy: false, mode: "meeting", elapsedSeconds: 3725 }, "recording", "Stop", " · 1:02:05"],
    [{ recording: false, busy: true, mode: "meeting" }, "busy", "Working…", null],
    [{ recording: false, busy: false, mode: "hold" }, "plain", "Hold to talk", null],
    [{ recording: false, busy: false, mode: "live" }, "plain", "Start listening", null],
    [{ recording: false, busy: false, mode: "meeting" }, "plain", "Start meeting", null],
  ];
  for (const [state, look, label, elapsed] of cases) {
    assert.deepEqual(talkView(state), { look, label, elapsed }, JSON.stringify(state));
  }
});

test("Space drives the recording only over the main view and outside lists and fields", () => {
  assert.equal(spaceDrivesRecording(true, "BODY"), true);
  assert.equal(spaceDrivesRecording(true, "BUTTON"), true);
  assert.equal(spaceDrivesRecording(true, undefined), true);
  for (const tag of ["SELECT", "INPUT", "TEXTAREA", "select"]) assert.equal(spaceDrivesRecording(true, tag), false, tag);
  assert.equal(spaceDrivesRecording(false, "BODY"), false);
});
