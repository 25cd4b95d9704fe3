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

// ---------------------------------------------------------------------------------
// The status line (it lies in the main view)

let statusTimer = 0;

// The line keeps one height: a text longer than the bar is cut by the style sheet, and
// the tooltip holds it whole (or `tooltip`, when the whole story is longer than the line).
export function showStatus(text, kind = "info", sticky = false, tooltip = text) {
  const line = byId("status");
  clearTimeout(statusTimer);
  statusTimer = 0;
  line.textContent = text;
  line.title = tooltip;
  line.classList.toggle("error", kind === "error");
  if (!sticky) {
    statusTimer = setTimeout(() => {
      line.textContent = "";
      line.title = "";
      line.classList.remove("error");
    }, kind === "error" ? STATUS_ERROR_MS : STATUS_INFO_MS);
  }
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
