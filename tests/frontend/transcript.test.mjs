import { test } from "node:test";
import assert from "node:assert/strict";
import { TranscriptState, translationRequest } from "../../frontend/assets/main/main-view.js";
import { normaliseStatus } from "../../frontend/assets/main/state.js";

const live = (text, pending = "", extra = {}) => ({ text, append: true, pending, language: "en", done: false, ttft_ms: 0, ...extra });

test("live updates append committed text with one space and carry the pending words", () => {
  const t = new TranscriptState();
  let view = t.onTranscript({ text: "Hello", append: false, pending: "", language: "en", done: false, ttft_ms: 0 });
  assert.equal(t.text, "Hello");
  view = t.onTranscript(live("world", "how are"));
  assert.equal(t.text, "Hello world");
  assert.equal(t.pending, "how are");
  assert.equal(view.placeholder, "Listening…");
  assert.equal(view.status, null);
  t.onTranscript(live("", "how are you"));
  assert.equal(t.text, "Hello world", "an empty step adds no space");
  assert.equal(t.pending, "how are you");
  view = t.onTranscript(live("how are you", "", { done: true }));
  assert.equal(t.text, "Hello world how are you");
  assert.equal(t.pending, "");
  assert.equal(view.placeholder, "Nothing heard.");
  assert.equal(view.status, null, "live results have ttft 0");
});

test("a final result replaces the text and reports the first-word time", () => {
  const t = new TranscriptState();
  t.onTranscript(live("old"));
  const view = t.onTranscript({ text: " Guten Tag ", append: false, pending: "", language: "de", done: true, ttft_ms: 412.6 });
  assert.equal(t.text, " Guten Tag ", "final text is kept as sent");
  assert.equal(t.detected, "de");
  assert.equal(view.status, "✓ Offline · first word in 413 ms");
});

test("a final result with empty text leaves the placeholder Nothing heard.", () => {
  const t = new TranscriptState();
  const view = t.onTranscript({ text: "", append: false, pending: "", language: "", done: true, ttft_ms: 0 });
  assert.equal(t.text, "");
  assert.equal(t.detected, null, "an empty language is no language");
  assert.equal(view.placeholder, "Nothing heard.");
  assert.equal(view.status, null);
});

test("markup, right-to-left text, emoji and long words pass through unchanged", () => {
  const t = new TranscriptState();
  const texts = ["<b>bold</b> & <script>alert(1)</script>", "مرحبا بالعالم", "🎉 👩‍💻", "x".repeat(5000)];
  for (const text of texts) {
    t.onTranscript({ text, append: false, pending: "", language: "ar", done: true, ttft_ms: 1 });
    assert.equal(t.text, text);
    t.onTranslation({ text, append: false, error: null });
    assert.equal(t.translation, text);
  }
});

test("events with missing or ill-typed members do not break the assembly", () => {
  const t = new TranscriptState();
  t.onTranscript(null);
  t.onTranscript({ text: 42, append: "yes", pending: null, language: 7 });
  assert.equal(t.text, "");
  assert.equal(t.pending, "");
  assert.equal(t.detected, null);
  t.onTranslation({});
  assert.equal(t.translation, "");
});

test("translations append only onto a translation shown; errors replace it", () => {
  const t = new TranscriptState();
  t.onTranslation({ text: "Hallo.", append: true, error: null });
  assert.equal(t.translation, "Hallo.", "nothing shown yet: append replaces");
  t.onTranslation({ text: "Wie geht's?", append: true, error: null });
  assert.equal(t.translation, "Hallo. Wie geht's?");
  t.onTranslation({ text: "Neu.", append: false, error: null });
  assert.equal(t.translation, "Neu.");
  t.onTranslation({ text: "", append: false, error: "could not load the en→de pack: model missing" });
  assert.equal(t.translation, "");
  assert.equal(t.translationError, "could not load the en→de pack: model missing");
  t.onTranslation({ text: "Wieder da.", append: true, error: null });
  assert.equal(t.translation, "Wieder da.");
  assert.equal(t.translationError, null);
});

test("swap makes the shown translation the transcript in the new From language", () => {
  const t = new TranscriptState();
  assert.equal(t.swap("de"), false, "nothing to swap without a translation");
  t.onTranscript({ text: "Hello", append: false, pending: "", language: "en", done: true, ttft_ms: 3 });
  t.showTranslation("Hallo");
  assert.equal(t.swap("de"), true);
  assert.equal(t.text, "Hallo");
  assert.equal(t.detected, "de");
  assert.equal(t.translation, "");
});

const STATUS = normaliseStatus({
  brenvik_installed: true,
  brenvik_ready: true,
  brenvik_size: 16919407,
  languages: [
    { code: "en", name: "English", spoken: true, installed: true, size: 0 },
    { code: "de", name: "German", spoken: true, installed: true, size: 301021128 },
    { code: "fr", name: "French", spoken: true, installed: false, size: 132057360 },
  ],
  downloading: [],
});

test("the current transcript is translated only with text, a source language and every pack", () => {
  const t = new TranscriptState();
  assert.equal(translationRequest(t, STATUS, "auto", "de"), null, "no text");
  t.onTranscript({ text: "Hello", append: false, pending: "", language: "", done: true, ttft_ms: 1 });
  assert.equal(translationRequest(t, STATUS, "auto", "de"), null, "source unknown");
  assert.deepEqual(translationRequest(t, STATUS, "en", "de"), { text: "Hello", from: "en", to: "de" });
  assert.equal(translationRequest(t, STATUS, "en", "fr"), null, "French not installed");
  t.onTranscript({ text: "Hello", append: false, pending: "", language: "en", done: true, ttft_ms: 1 });
  assert.deepEqual(translationRequest(t, STATUS, "auto", "de"), { text: "Hello", from: "en", to: "de" });
});
