import { test } from "node:test";
import assert from "node:assert/strict";
import { normaliseStatus, languageName, EMPTY_STATUS, focusRefreshDue } from "../../frontend/assets/main/state.js";
import { missingLanguages, bannerModel, languageChoices, swapAllowed } from "../../frontend/assets/main/main-view.js";
import { actionFor, languageLine, downloadOutcome } from "../../frontend/assets/main/languages-view.js";
import { recoveryMessage, StartUpNotice } from "../../frontend/assets/main/startup-notice.js";

function status(overrides = {}) {
  const installed = overrides.installed ?? [];
  return normaliseStatus({
    brenvik_installed: true,
    brenvik_ready: true,
    brenvik_size: 16919407,
    languages: [
      ["en", "English", true, 0],
      ["de", "German", true, 301021128],
      ["fr", "French", true, 132057360],
      ["es", "Spanish", true, 174884288],
      ["it", "Italian", true, 174851004],
      ["nl", "Dutch", true, 141449364],
      ["pl", "Polish", false, 133387110],
      ["ar", "Arabic", true, 744413496],
    ].map(([code, name, spoken, size]) => ({ code, name, spoken, installed: code === "en" || installed.includes(code), size })),
    downloading: overrides.downloading ?? [],
  });
}

test("language lookups fall back to the code and to false for unknown codes", () => {
  const s = status({ installed: ["de"] });
  assert.equal(languageName(s, "de"), "German");
  assert.equal(languageName(s, "xx"), "xx");
  assert.equal(swapAllowed(s, "en", "xx"), false);
});

test("missing languages: To and the source (detected on auto), deduplicated, not installed", () => {
  const s = status({ installed: ["de"] });
  assert.deepEqual(missingLanguages(s, "auto", "de", null), []);
  assert.deepEqual(missingLanguages(s, "auto", "de", "fr"), ["fr"], "detected language named");
  assert.deepEqual(missingLanguages(s, "auto", "es", "fr"), ["es", "fr"], "To first, then the source");
  assert.deepEqual(missingLanguages(s, "fr", "fr", null), ["fr"], "no duplicates");
  assert.deepEqual(missingLanguages(s, "en", "de", "fr"), [], "the chosen From wins over the detected one");
  assert.deepEqual(missingLanguages(s, "auto", "", ""), []);
});

test("banner names the missing languages with their summed size, or their download", () => {
  const s = status({ installed: ["de"] });
  assert.equal(bannerModel(s, []), null);
  assert.deepEqual(bannerModel(s, ["fr"]), { text: "Translating needs the French language pack (132 MB).", showDownload: true });
  assert.deepEqual(bannerModel(s, ["es", "fr"]), {
    text: "Translating needs the Spanish and French language pack (307 MB).",
    showDownload: true,
  });
  const downloading = status({ installed: ["de"], downloading: ["fr"] });
  assert.deepEqual(bannerModel(downloading, ["es", "fr"]), { text: "Downloading Spanish and French…", showDownload: false });
});

test("language lists: From offers spoken languages, To all; first choices; labels", () => {
  const s = status({ installed: ["fr", "de"] });
  const first = languageChoices(s, "", "", true);
  assert.equal(first.fromValue, "auto");
  assert.equal(first.toValue, "de", "first installed language other than English, in record order");
  assert.deepEqual(first.fromOptions.map((o) => o.value), ["auto", "en", "de", "fr", "es", "it", "nl", "ar"]);
  assert.deepEqual(first.toOptions.map((o) => o.value), ["en", "de", "fr", "es", "it", "nl", "pl", "ar"]);
  assert.equal(first.fromOptions[0].text, "Detect language");
  assert.equal(first.toOptions.find((o) => o.value === "es").text, "Spanish (not downloaded)");
  assert.equal(first.toOptions.find((o) => o.value === "en").text, "English");

  assert.equal(languageChoices(status(), "", "", true).toValue, "de", "nothing installed: German");
  const kept = languageChoices(s, "fr", "pl", false);
  assert.equal(kept.fromValue, "fr");
  assert.equal(kept.toValue, "pl");
  assert.equal(languageChoices(s, "pl", "en", false).fromValue, "auto", "a choice that is not offered falls back");
});

test("swap needs a chosen From and a spoken To", () => {
  const s = status();
  assert.equal(swapAllowed(s, "auto", "de"), false);
  assert.equal(swapAllowed(s, "en", "pl"), false);
  assert.equal(swapAllowed(s, "en", "de"), true);
});

test("row action follows downloading, then installed, then download with its size", () => {
  const s = status({ downloading: ["brenvik", "fr"] });
  assert.deepEqual(actionFor(status(), "brenvik", false, 16919407), { kind: "download", label: "Download · 17 MB" });
  assert.deepEqual(actionFor(s, "brenvik", false, 16919407), { kind: "cancel", label: "Cancel" });
  assert.deepEqual(actionFor(s, "fr", true, 1), { kind: "cancel", label: "Cancel" });
  assert.deepEqual(actionFor(s, "de", true, 1), { kind: "installed", label: "✓ Installed" });
});

test("language rows say whether a language can also be spoken", () => {
  assert.equal(languageLine({ name: "German", spoken: true }), "English ⇄ German");
  assert.equal(languageLine({ name: "Polish", spoken: false }), "English → Polish · translate into only");
});

test("download events: progress bars, cancelled and failed endings", () => {
  const s = status({ downloading: ["de"] });
  assert.deepEqual(downloadOutcome(s, { id: "de", done: 10, total: 0, finished: false, error: null }).bar, null,
    "no bar before a total is known");
  assert.deepEqual(downloadOutcome(s, { id: "de", done: 10, total: 40, finished: false, error: null }).bar, { max: 40, value: 10 });

  const cancelled = downloadOutcome(s, { id: "de", done: 0, total: 0, finished: true, error: "cancelled" });
  assert.equal(cancelled.finished, true);
  assert.equal(cancelled.failure, null);
  assert.equal(downloadOutcome(s, { id: "de", done: 0, total: 0, finished: true, error: null }).failure, null);

  const failed = downloadOutcome(s, { id: "de", done: 0, total: 0, finished: true, error: "could not download: HTTP 404" });
  assert.deepEqual(failed.failure, {
    line: "German: could not download: HTTP 404",
    status: "German download failed: could not download: HTTP 404",
  });
  const speech = downloadOutcome(s, { id: "brenvik", done: 0, total: 0, finished: true, error: "checksum mismatch" });
  assert.equal(speech.failure.status, "Speech model download failed: checksum mismatch");
  assert.equal(downloadOutcome(EMPTY_STATUS, null).finished, false);
});

test("a malformed status reply renders as an empty one", () => {
  for (const reply of [null, "x", 3, {}, { languages: "no", downloading: null }]) {
    const s = normaliseStatus(reply);
    assert.deepEqual(s.languages, []);
    assert.deepEqual(s.downloading, []);
    assert.equal(s.brenvik_installed, false);
  }
  const s = normaliseStatus({ languages: [{ code: "de" }, null, { name: "no code" }], downloading: ["de", 4] });
  assert.deepEqual(s.languages, [{ code: "de", name: "de", spoken: false, installed: false, size: 0 }]);
  assert.deepEqual(s.downloading, ["de"]);
});

test("the focus asks for the status at most once a second", () => {
  for (const [now, requestedAt, due] of [
    [500, null, true],
    [10_000, 9_001, false],
    [10_000, 9_000, true],
    [10_000, 10_000, false],
    [10_000, 12_000, true],
  ]) {
    assert.equal(focusRefreshDue(now, requestedAt), due, `now ${now}, asked at ${requestedAt}`);
  }
});

const DIR = "/home/ana/Documents/Brenvik Translator";

test("the start-up's recovered audio reads as one message naming the file, or the files' folder, paths in the tooltip", () => {
  const one = recoveryMessage({ written: [`${DIR}/Meeting 2026-12-17 10.00.wav`], kept: [] });
  assert.deepEqual(one, {
    kind: "info",
    text: "The audio of a meeting that ended with the program is in “Meeting 2026-12-17 10.00.wav”; open it with Open WAV…",
    tooltip: `The audio of a meeting that ended with the program is in “${DIR}/Meeting 2026-12-17 10.00.wav”; open it with Open WAV…`,
  });

  // Two names or more would not fit the line: it says how many and where; the tooltip
  // names each, in the order of their names (their dates), whatever order the core found
  // them in.
  const two = recoveryMessage({
    written: [`${DIR}/Meeting 2026-12-17 10.00.wav`, `${DIR}/Meeting 2026-12-16 09.30.wav`],
    kept: [],
  });
  assert.deepEqual(two, {
    kind: "info",
    text: "The audio of 2 meetings that ended with the program is in “Brenvik Translator”; open them with Open WAV…",
    tooltip:
      `The audio of 2 meetings that ended with the program is beside their files: “${DIR}/Meeting 2026-12-16 09.30.wav”, ` +
      `“${DIR}/Meeting 2026-12-17 10.00.wav”; open them with Open WAV…`,
  });

  const kept = recoveryMessage({ written: [], kept: [{ meeting_file: `${DIR}/Meeting 2026-12-18 09.30.md`, why: "No space left on device" }] });
  assert.deepEqual(kept, {
    kind: "error",
    text: "Couldn't write the audio of a meeting that ended with the program beside “Meeting 2026-12-18 09.30.md”; it is kept for the next start.",
    tooltip:
      `Couldn't write the audio of a meeting that ended with the program beside “${DIR}/Meeting 2026-12-18 09.30.md”: ` +
      "No space left on device; it is kept for the next start.",
  });
});

test("copies kept make the message an error that still names the WAVs written", () => {
  const both = recoveryMessage({
    written: [`${DIR}/Meeting 2026-12-17 10.00.wav`],
    kept: [
      { meeting_file: `${DIR}/Meeting 2026-12-18 09.30.md`, why: "File too large" },
      { meeting_file: "/elsewhere/Meeting 2026-12-15 08.00.md", why: "it is not in the meetings folder" },
    ],
  });
  assert.equal(both.kind, "error");
  assert.equal(
    both.text,
    "Couldn't write the audio of 2 meetings that ended with the program beside their files; they are kept for the next start. " +
      "The audio of a meeting that ended with the program is in “Meeting 2026-12-17 10.00.wav”; open it with Open WAV…",
  );
  assert.deepEqual(both.tooltip.split("\n"), [
    "Couldn't write the audio of a meeting that ended with the program beside “/elsewhere/Meeting 2026-12-15 08.00.md”: " +
      "it is not in the meetings folder; it is kept for the next start.",
    `Couldn't write the audio of a meeting that ended with the program beside “${DIR}/Meeting 2026-12-18 09.30.md”: ` +
      "File too large; it is kept for the next start.",
    `The audio of a meeting that ended with the program is in “${DIR}/Meeting 2026-12-17 10.00.wav”; open it with Open WAV…`,
  ]);
  for (const payload of [null, "x", {}, { written: [], kept: [] }, { written: [3, ""], kept: [null, { why: "no file" }] }]) {
    assert.equal(recoveryMessage(payload), null, JSON.stringify(payload));
  }
});

// A notice whose timers the test runs by hand.
function startUpNotice({ busy = () => false } = {}) {
  const shown = [];
  const timers = new Map();
  let next = 1;
  const notice = new StartUpNotice({
    show: (message) => shown.push(message),
    lineBusy: busy,
    loadingMs: 5000,
    setTimer: (fn, ms) => {
      assert.equal(ms, 5000);
      timers.set(next, fn);
      return next++;
    },
    clearTimer: (id) => timers.delete(id),
  });
  const fire = () => {
    const due = [...timers.values()];
    timers.clear();
    for (const fn of due) fn();
  };
  return { notice, shown, timers, fire };
}

const MESSAGE = { kind: "info", text: "the audio", tooltip: "/the/audio" };

test("the recovery's message waits for the start-up's own messages", async (t) => {
  await t.test("while the model loads: until the status says it is ready", () => {
    const { notice, shown, timers } = startUpNotice();
    notice.arrive(MESSAGE);
    notice.status({ brenvik_installed: true, brenvik_ready: false });
    notice.started(true);
    notice.status({ brenvik_installed: true, brenvik_ready: false });
    assert.deepEqual(shown, []);
    notice.status({ brenvik_installed: true, brenvik_ready: true });
    assert.deepEqual(shown, [MESSAGE]);
    assert.equal(timers.size, 0, "the loading text's wait ends with it");
    notice.status({ brenvik_installed: true, brenvik_ready: true });
    assert.equal(shown.length, 1, "shown once");
  });

  await t.test("a model slower than the loading text: once that text has had its time", () => {
    const { notice, shown, fire } = startUpNotice();
    notice.started(true);
    notice.arrive(MESSAGE);
    assert.deepEqual(shown, []);
    fire();
    assert.deepEqual(shown, [MESSAGE]);
  });

  await t.test("arriving before the start-up's reply, with nothing to load", () => {
    const { notice, shown } = startUpNotice();
    notice.arrive(MESSAGE);
    assert.deepEqual(shown, [], "not before the start-up's reply has been shown");
    notice.started(false);
    assert.deepEqual(shown, [MESSAGE]);
  });

  await t.test("arriving after the start-up: at once", () => {
    const { notice, shown } = startUpNotice();
    notice.status({ brenvik_installed: true, brenvik_ready: true });
    notice.started(false);
    notice.arrive(null);
    assert.deepEqual(shown, []);
    notice.arrive(MESSAGE);
    assert.deepEqual(shown, [MESSAGE]);
  });

  await t.test("a start-up that failed: once a status reply says the model is ready", () => {
    const { notice, shown } = startUpNotice();
    notice.arrive(MESSAGE);
    notice.status({ brenvik_installed: false, brenvik_ready: false });
    assert.deepEqual(shown, []);
    notice.status({ brenvik_installed: true, brenvik_ready: true });
    assert.deepEqual(shown, [MESSAGE]);
  });

  await t.test("an error on the line (the model failed to load) is not cut short", () => {
    let busy = false;
    const { notice, shown, fire } = startUpNotice({ busy: () => busy });
    notice.started(true);
    notice.arrive(MESSAGE);
    busy = true;
    fire();
    assert.deepEqual(shown, []);
    notice.lineCleared();
    assert.deepEqual(shown, [], "the line is still busy");
    busy = false;
    notice.lineCleared();
    assert.deepEqual(shown, [MESSAGE]);
  });
});
