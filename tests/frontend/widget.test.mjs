import { test } from "node:test";
import assert from "node:assert/strict";
import {
  applyDictation, initialWidget, modeLabel, wordParts, modeSwitchAllowed, toggledMode,
} from "../../frontend/assets/widget.js";

const event = (phase, fields = {}) => ({ phase, text: "", pending: "", mode: "spoken", target: "de", message: "", ...fields });

test("listening shows the hint only when there is nothing heard yet", () => {
  let s = applyDictation(initialWidget(), event("listening"));
  assert.deepEqual(wordParts(s.words), [{ kind: "hint", text: "Listening…" }]);
  s = applyDictation(s, event("listening", { pending: "hallo" }));
  assert.deepEqual(wordParts(s.words), [{ kind: "pending", text: "hallo", space: false }], "no leading space");
  s = applyDictation(s, event("listening", { text: "Guten", pending: "Tag" }));
  assert.deepEqual(wordParts(s.words), [
    { kind: "text", text: "Guten" },
    { kind: "pending", text: "Tag", space: true },
  ]);
});

test("working drops the pending words and hints by mode", () => {
  const s = initialWidget();
  assert.deepEqual(wordParts(applyDictation(s, event("working", { mode: "translated", pending: "x" })).words), [
    { kind: "hint", text: "Translating…" },
  ]);
  assert.deepEqual(wordParts(applyDictation(s, event("working", { pending: "x" })).words), [{ kind: "hint", text: "Typing…" }]);
  assert.deepEqual(wordParts(applyDictation(s, event("working", { mode: "translated", text: "Hallo", pending: "x" })).words), [
    { kind: "text", text: "Hallo" },
  ]);
});

test("typed shows the text; copied and error show the message", () => {
  const s = initialWidget();
  assert.deepEqual(wordParts(applyDictation(s, event("typed", { text: "Hallo Welt" })).words), [{ kind: "text", text: "Hallo Welt" }]);
  assert.deepEqual(wordParts(applyDictation(s, event("typed")).words), [], "no hint once typed");
  const copied = "Copied. Typing into other apps needs an X11 session with the XTEST extension; paste it with Ctrl+V.";
  assert.deepEqual(wordParts(applyDictation(s, event("copied", { text: "Hallo", message: copied })).words), [
    { kind: "text", text: copied },
  ]);
  assert.deepEqual(wordParts(applyDictation(s, event("error", { message: "Didn't catch that." })).words), [
    { kind: "text", text: "Didn't catch that." },
  ]);
});

test("an event with an empty target keeps the previous one", () => {
  let s = applyDictation(initialWidget(), event("listening", { mode: "translated", target: "pl" }));
  assert.equal(modeLabel(s.mode, s.target), "→ Polish");
  s = applyDictation(s, event("error", { mode: "translated", target: "", message: "no microphone" }));
  assert.equal(s.target, "pl");
  assert.equal(modeLabel(s.mode, s.target), "→ Polish");
});

test("mode button text", () => {
  assert.equal(modeLabel("spoken", "pl"), "Your words");
  assert.equal(modeLabel("translated", "pl"), "→ Polish");
  assert.equal(modeLabel("translated", "ar"), "→ Arabic");
  assert.equal(modeLabel("translated", "xx"), "→ xx");
  assert.equal(modeLabel("translated", "toString"), "→ toString", "only the table's own codes have names");
  const s = initialWidget();
  assert.equal(modeLabel(s.mode, s.target), "Your words");
  assert.equal(s.target, "de");
});

test("the mode switches only while listening", () => {
  for (const phase of ["listening", "working", "typed", "copied", "error"]) {
    const s = applyDictation(initialWidget(), event(phase));
    assert.equal(s.phase, phase);
    assert.equal(modeSwitchAllowed(s), phase === "listening", phase);
  }
  assert.equal(toggledMode("spoken"), "translated");
  assert.equal(toggledMode("translated"), "spoken");
});

test("a malformed event keeps the widget's state", () => {
  const s = applyDictation(initialWidget(), event("listening", { mode: "translated", target: "fr" }));
  const after = applyDictation(s, { phase: 3, mode: "loud", target: null, text: {} });
  assert.equal(after.phase, "listening");
  assert.equal(after.mode, "translated");
  assert.equal(after.target, "fr");
  assert.deepEqual(wordParts(applyDictation(s, null).words), [{ kind: "hint", text: "Listening…" }]);
});
