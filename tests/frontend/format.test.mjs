import { test } from "node:test";
import assert from "node:assert/strict";
import { sizeText, statusPieces } from "../../frontend/assets/main/state.js";
import {
  elapsedText, meterPercent, joinText, panelParts, restoredMode, fileName, meetingLine,
} from "../../frontend/assets/main/main-view.js";
import { shortcutCaps } from "../../frontend/assets/main/dictation-dialog.js";
import { meterPercent as widgetMeter } from "../../frontend/assets/widget.js";

test("size text rounds bytes to whole megabytes", () => {
  for (const [bytes, text] of [
    [16919407, "17 MB"],
    [0, "0 MB"],
    [499999, "0 MB"],
    [500000, "1 MB"],
    [574041195, "574 MB"],
    [undefined, "0 MB"],
  ]) {
    assert.equal(sizeText(bytes), text, `bytes ${bytes}`);
  }
});

test("a status text may break after each folder of a path, never inside a name", () => {
  for (const [text, pieces] of [
    ["could not open /home/ana/empty.wav: no RIFF tag", ["could not open /home/", "ana/", "empty.wav: no RIFF tag"]],
    ["couldn't create /…/Documents/Brenvik Translator", ["couldn't create /…/", "Documents/", "Brenvik Translator"]],
    // An address's "//" and a slash before a space or at the end give no break.
    ["https://example.org/a/b.bin", ["https://example.org/", "a/", "b.bin"]],
    ["folder / and dir/", ["folder / and dir/"]],
    ["/", ["/"]],
    ["Copied transcript.", ["Copied transcript."]],
    ["", []],
  ]) {
    assert.deepEqual(statusPieces(text), pieces, text);
    assert.equal(statusPieces(text).join(""), text, "nothing lost or added");
  }
});

test("elapsed time switches to hours at 3600 s", () => {
  for (const [seconds, text] of [
    [0, "0:00"],
    [9.99, "0:09"],
    [75, "1:15"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [36000 + 59, "10:00:59"],
    [-3, "0:00"],
  ]) {
    assert.equal(elapsedText(seconds), text, `seconds ${seconds}`);
  }
});

test("level meter: square root scaled, capped at 100, null and junk give 0", () => {
  for (const meter of [meterPercent, widgetMeter]) {
    assert.equal(meter(0.0625), 55);
    assert.equal(meter(0.25), 100);
    assert.equal(meter(1), 100);
    for (const junk of [null, undefined, NaN, Infinity, -0.5, "0.25"]) assert.equal(meter(junk), 0, String(junk));
  }
});

test("joining leaves empty parts out", () => {
  assert.equal(joinText("Hello", "world"), "Hello world");
  assert.equal(joinText("", "world"), "world");
  assert.equal(joinText("Hello", ""), "Hello");
  assert.equal(joinText("", ""), "");
});

test("shortcut texts split into one key cap per piece", () => {
  assert.deepEqual(shortcutCaps("Alt+Space"), ["Alt", "Space"]);
  assert.deepEqual(shortcutCaps("Alt+Shift+Space"), ["Alt", "Shift", "Space"]);
  assert.deepEqual(shortcutCaps("⌥ ⇧ Space"), ["⌥", "⇧", "Space"]);
  assert.deepEqual(shortcutCaps("⌥ Space"), ["⌥", "Space"]);
  assert.deepEqual(shortcutCaps(undefined), []);
});

test("panel shows the placeholder only when text and pending words are empty", () => {
  assert.deepEqual(panelParts("", "", "Nothing heard."), [{ kind: "placeholder", text: "Nothing heard." }]);
  assert.deepEqual(panelParts("Hello", "", "x"), [{ kind: "text", text: "Hello" }]);
  assert.deepEqual(panelParts("", "wor", "x"), [{ kind: "pending", text: "wor" }]);
  assert.deepEqual(panelParts("Hello", "wor", "x"), [
    { kind: "text", text: "Hello" },
    { kind: "pending", text: " wor" },
  ]);
});

test("only the three modes are restored from storage", () => {
  for (const mode of ["hold", "live", "meeting"]) assert.equal(restoredMode(mode), mode);
  for (const junk of [null, "", "Meeting", "dictation", "live "]) assert.equal(restoredMode(junk), "hold");
});

test("meeting lines name the file; the tooltip holds the whole path", () => {
  const path = "/home/ana/Documents/Brenvik Translator/Meeting 2026-12-16 20-15-03.txt";
  assert.deepEqual(meetingLine("meeting-started", path), {
    text: "Recording a meeting · saving to Meeting 2026-12-16 20-15-03.txt",
    tooltip: `Recording a meeting · saving to ${path}`,
  });
  assert.deepEqual(meetingLine("meeting-saved", path), {
    text: "Saved Meeting 2026-12-16 20-15-03.txt",
    tooltip: `Saved ${path}`,
  });
  for (const [p, name] of [
    ["C:\\Users\\ana\\Meeting.txt", "Meeting.txt"],
    ["dir/sub\\x.txt", "x.txt"],
    ["plain.txt", "plain.txt"],
    ["/ends/with/", ""],
    [null, ""],
  ]) {
    assert.equal(fileName(p), name, String(p));
  }
});
