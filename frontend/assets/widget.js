// The dictation widget: a pill that follows the core's "dictation" events, shows the
// words heard, the microphone level, and switches the running dictation between typing
// the spoken words and their translation. The window never takes the keyboard focus,
// so nothing here asks for it.

import { call, listen } from "./event.js";
import { pageMotion } from "./motion.js";

export const LANGUAGE_NAMES = {
  en: "English",
  de: "German",
  fr: "French",
  es: "Spanish",
  it: "Italian",
  nl: "Dutch",
  pl: "Polish",
  ar: "Arabic",
};

const str = (value) => (typeof value === "string" ? value : "");

export function modeLabel(mode, target) {
  if (mode !== "translated") return "Your words";
  return `→ ${Object.hasOwn(LANGUAGE_NAMES, target) ? LANGUAGE_NAMES[target] : target}`;
}

export function meterPercent(level) {
  const n = typeof level === "number" && Number.isFinite(level) && level > 0 ? level : 0;
  return Math.min(100, Math.sqrt(n) * 220);
}

// The dot's pulse by phase: red once a second while listening, grey every 0.5 s while
// working, fading to 35 % and back; still in the other phases.
export const DOT_PULSES = { listening: { period: 1000, low: 0.35 }, working: { period: 500, low: 0.35 } };

export function initialWidget() {
  return { phase: "listening", mode: "spoken", target: "de", words: { text: "", pending: "", hint: "Listening…" } };
}

// What the words line shows for an event in the given widget mode.
export function wordsFor(phase, text, pending, message, mode) {
  switch (phase) {
    case "listening":
      return { text, pending, hint: "Listening…" };
    case "working":
      return { text, pending: "", hint: mode === "translated" ? "Translating…" : "Typing…" };
    case "typed":
      return { text, pending: "", hint: "" };
    case "copied":
    case "error":
      return { text: message, pending: "", hint: "" };
    default:
      return { text: text || message, pending: "", hint: "" };
  }
}

// The widget's state after a "dictation" event.
export function applyDictation(state, event) {
  const ev = event && typeof event === "object" ? event : {};
  const phase = str(ev.phase) || state.phase;
  const mode = ev.mode === "translated" || ev.mode === "spoken" ? ev.mode : state.mode;
  const target = str(ev.target) !== "" ? ev.target : state.target;
  return { phase, mode, target, words: wordsFor(phase, str(ev.text), str(ev.pending), str(ev.message), mode) };
}

// The pieces of the words line: the hint alone, or the text followed by the pending
// words in grey (with a space between only when there is a text).
export function wordParts({ text, pending, hint }) {
  if (text === "" && pending === "") return hint === "" ? [] : [{ kind: "hint", text: hint }];
  const parts = [];
  if (text !== "") parts.push({ kind: "text", text });
  if (pending !== "") parts.push({ kind: "pending", text: pending, space: text !== "" });
  return parts;
}

export function modeSwitchAllowed(state) {
  return state.phase === "listening";
}

export function toggledMode(mode) {
  return mode === "translated" ? "spoken" : "translated";
}

function startWidget() {
  const pill = document.getElementById("pill");
  const words = document.getElementById("words");
  const fill = document.getElementById("meter-fill");
  const modeButton = document.getElementById("mode");
  const dot = pill.querySelector(".dot");
  const motion = pageMotion();
  let state = initialWidget();

  function renderMode() {
    modeButton.dataset.mode = state.mode;
    modeButton.textContent = modeLabel(state.mode, state.target);
    modeButton.disabled = !modeSwitchAllowed(state);
  }

  // The line holds one left-to-right run whose parts each take their own direction,
  // so Arabic reads right to left inside it.
  function renderWords() {
    const line = document.createElement("span");
    line.className = "line";
    for (const part of wordParts(state.words)) {
      const run = document.createElement("bdi");
      run.textContent = part.text;
      if (part.kind === "text") {
        line.append(run);
      } else {
        const grey = document.createElement("span");
        grey.className = part.kind;
        if (part.space) grey.append(" ");
        grey.append(run);
        line.append(grey);
      }
    }
    words.replaceChildren(line);
  }

  function render() {
    pill.dataset.phase = state.phase;
    motion.pulse(dot, DOT_PULSES[state.phase] ?? null);
    renderMode();
    renderWords();
  }

  // Clicking must not move the focus into this window.
  modeButton.addEventListener("mousedown", (e) => e.preventDefault());
  modeButton.addEventListener("click", () => {
    if (!modeSwitchAllowed(state)) return;
    state = { ...state, mode: toggledMode(state.mode) };
    renderMode();
    call("set_dictation_mode", { mode: state.mode }).catch(() => {});
  });

  listen("dictation", (event) => {
    state = applyDictation(state, event.payload);
    render();
  }).catch((error) => console.error(error));
  listen("level", (event) => {
    motion.meter(fill, meterPercent(event.payload));
  }).catch((error) => console.error(error));

  renderMode();
  motion.pulse(dot, DOT_PULSES[state.phase] ?? null);
}

if (typeof document !== "undefined" && document.getElementById("pill")) startWidget();
