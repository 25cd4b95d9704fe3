// What the views of the main page share: the status record (the last reply of
// get_status) with its lookups, the status line, and which view is shown.

import { call, errorText } from "./bridge.js";

export const STATUS_INFO_MS = 5000;
export const STATUS_ERROR_MS = 9000;

const str = (value) => (typeof value === "string" ? value : "");
export { str };

export const byId = (id) => document.getElementById(id);

export function sizeText(bytes) {
  const n = Number(bytes);
  return `${Number.isFinite(n) ? Math.round(n / 1_000_000) : 0} MB`;
}

// ---------------------------------------------------------------------------------
// The status record

export const EMPTY_STATUS = Object.freeze({
  brenvik_installed: false,
  brenvik_ready: false,
  brenvik_size: 0,
  languages: [],
  downloading: [],
});

// A reply that lacks a member must not break rendering: missing lists become empty.
export function normaliseStatus(reply) {
  const r = reply && typeof reply === "object" ? reply : {};
  const languages = Array.isArray(r.languages)
    ? r.languages
        .filter((l) => l && typeof l.code === "string")
        .map((l) => ({
          code: l.code,
          name: typeof l.name === "string" && l.name !== "" ? l.name : l.code,
          spoken: l.spoken === true,
          installed: l.installed === true,
          size: Number.isFinite(Number(l.size)) ? Number(l.size) : 0,
        }))
    : [];
  return {
    brenvik_installed: r.brenvik_installed === true,
    brenvik_ready: r.brenvik_ready === true,
    brenvik_size: Number.isFinite(Number(r.brenvik_size)) ? Number(r.brenvik_size) : 0,
    languages,
    downloading: Array.isArray(r.downloading) ? r.downloading.filter((id) => typeof id === "string") : [],
  };
}

export function languageEntry(status, code) {
  return status.languages.find((l) => l.code === code);
}
export function languageName(status, code) {
  return languageEntry(status, code)?.name ?? str(code);
}
export function isInstalled(status, code) {
  return languageEntry(status, code)?.installed === true;
}
export function isSpoken(status, code) {
  return languageEntry(status, code)?.spoken === true;
}
export function isDownloading(status, id) {
  return status.downloading.includes(id);
}

// The page's copy of the record, and who renders from it.
const page = { status: EMPTY_STATUS, request: 0 };
const renderers = [];

export function currentStatus() {
  return page.status;
}

// `render` runs after every status reply that is kept, in the order of registration.
export function onStatus(render) {
  renderers.push(render);
}

// Each reply answers from a thread of its own, so an older one can land last: only the
// latest request's reply (or failure) is kept.
export async function refreshStatus() {
  const request = ++page.request;
  let reply;
  try {
    reply = await call("get_status");
  } catch (error) {
    if (request === page.request) throw error;
    return;
  }
  if (request !== page.request) return;
  page.status = normaliseStatus(reply);
  for (const render of renderers) render(page.status);
}

export async function refreshOrReport() {
  try {
    await refreshStatus();
  } catch (error) {
    showStatus(errorText(error), "error");
  }
}

// The window gaining the focus asks for the status again, so that what the user did
// elsewhere meanwhile shows (a model file placed by hand, which the core loads when
// asked), but never more than once a second, however often the focus comes and goes
// (a window can be told of one gain several times): each request queues a question
// behind the speech worker's jobs. `askedAt` is when the focus last asked, on a
// monotonic clock, or null; a clock that went back asks at once.
export const FOCUS_REFRESH_GAP_MS = 1000;

export function focusRefreshDue(now, askedAt) {
  return askedAt === null || now < askedAt || now - askedAt >= FOCUS_REFRESH_GAP_MS;
}

let focusAskedAt = null;

export function refreshOnFocus(now = performance.now()) {
  if (!focusRefreshDue(now, focusAskedAt)) return false;
  focusAskedAt = now;
  refreshOrReport();
  return true;
}

// ---------------------------------------------------------------------------------
// The status line (it lies in the main view)

let statusTimer = 0;
// The line shows an error that will clear by itself.
let timedError = false;
const clearedHandlers = [];

export function statusShowsTimedError() {
  return timedError;
}

// `handler` runs each time the line empties itself at the end of a message's time.
export function onStatusCleared(handler) {
  clearedHandlers.push(handler);
}

// The pieces of a status text between which a line may break besides its spaces: after
// each "/" of a path or address, so that a long path wraps at its folders rather than
// inside a name. A "/" that begins a word (a path's root) or is followed by another "/"
// (as after an address's scheme) gives no break of its own.
export function statusPieces(text) {
  const pieces = [];
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== "/") continue;
    const next = text[i + 1];
    const startsWord = i === 0 || /\s|\//.test(text[i - 1]);
    if (next === undefined || next === "/" || /\s/.test(next) || startsWord) continue;
    pieces.push(text.slice(start, i + 1));
    start = i + 1;
  }
  pieces.push(text.slice(start));
  return pieces.filter((piece) => piece !== "");
}

// The line keeps its height of two lines, so the controls above never move: a text
// longer than that is cut after the second line, with an ellipsis over its end, and the
// tooltip holds it whole (or `tooltip`, when the whole story is longer than the line).
export function showStatus(text, kind = "info", sticky = false, tooltip = text) {
  const line = byId("status");
  clearTimeout(statusTimer);
  statusTimer = 0;
  const nodes = [];
  for (const piece of statusPieces(str(text))) {
    if (nodes.length > 0) nodes.push(document.createElement("wbr"));
    nodes.push(document.createTextNode(piece));
  }
  line.replaceChildren(...nodes);
  line.title = tooltip;
  line.classList.toggle("error", kind === "error");
  timedError = kind === "error" && !sticky;
  markCut(line);
  // The window's width and the main view being shown change what fits.
  if (!watchingStatus && typeof ResizeObserver === "function") {
    new ResizeObserver(() => markCut(line)).observe(line);
    watchingStatus = true;
  }
  if (!sticky) {
    statusTimer = setTimeout(() => {
      line.replaceChildren();
      line.title = "";
      line.classList.remove("error", "cut");
      statusTimer = 0;
      timedError = false;
      for (const handler of clearedHandlers) handler();
    }, kind === "error" ? STATUS_ERROR_MS : STATUS_INFO_MS);
  }
}

let watchingStatus = false;

function markCut(line) {
  line.classList.toggle("cut", line.scrollHeight > line.clientHeight + 1);
}

// ---------------------------------------------------------------------------------
// The two views: one is shown at a time

const shownHandlers = { main: [], setup: [] };

export function showView(name) {
  byId("main").hidden = name !== "main";
  byId("setup").hidden = name !== "setup";
  for (const handler of shownHandlers[name] ?? []) handler();
}

export function onViewShown(name, handler) {
  shownHandlers[name].push(handler);
}

// The main view is in front: shown, with no dialog over it.
export function mainInFront() {
  return !byId("main").hidden && !document.querySelector("dialog[open]");
}
