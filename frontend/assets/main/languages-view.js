// The languages view: the speech model and every language with its state, and the
// downloads, cancels and deletions, following each download's "download" events.

import { call, errorText } from "./bridge.js";
import {
  str, byId, sizeText, languageName, isDownloading, currentStatus, onStatus, refreshOrReport,
  showStatus, showView,
} from "./state.js";

// The action area of a row: what the user can do with the id now.
export function actionFor(status, id, installed, size) {
  if (isDownloading(status, id)) return { kind: "cancel", label: "Cancel" };
  if (installed) return { kind: "installed", label: "✓ Installed" };
  return { kind: "download", label: `Download · ${sizeText(size)}` };
}

export function languageLine(language) {
  return language.spoken
    ? `English ⇄ ${language.name}`
    : `English → ${language.name} · translate into only`;
}

// What a "download" event changes: the bar to show (or null), and for a failed
// download the texts of the error line and of the status line.
export function downloadOutcome(status, event) {
  const ev = event && typeof event === "object" ? event : {};
  const id = str(ev.id);
  const done = Number(ev.done) || 0;
  const total = Number(ev.total) || 0;
  if (ev.finished !== true) {
    return { id, bar: total > 0 ? { max: total, value: Math.min(done, total) } : null, finished: false, failure: null };
  }
  let failure = null;
  const error = str(ev.error);
  if (error !== "" && error !== "cancelled") {
    const name = id === "brenvik" ? "Speech model" : languageName(status, id);
    failure = { line: `${name}: ${error}`, status: `${name} download failed: ${error}` };
  }
  return { id, bar: null, finished: true, failure };
}

// The last progress of each running download, so that a rendering keeps its bar.
const lastProgress = new Map();

// The error line sits under the lists, below the fold of a small window: it is scrolled
// into view, or a failure would look like nothing happened.
function showSetupError(text) {
  const line = byId("setup-error");
  line.textContent = text;
  if (!byId("setup").hidden) line.scrollIntoView({ block: "nearest" });
}

// The status line lies in the main view, hidden while this view is shown: a refusal goes
// into this view's error line as well.
function showRefusal(text) {
  showSetupError(text);
  showStatus(text, "error");
}

export async function startDownload(id) {
  byId("setup-error").textContent = "";
  try {
    await call("download", { id });
  } catch (error) {
    showRefusal(errorText(error));
  }
  await refreshOrReport();
}

function button(text, className, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  if (className) b.className = className;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

function actionArea(status, id, installed, size, allowDelete) {
  const area = document.createElement("div");
  area.className = "model-action";
  const action = actionFor(status, id, installed, size);
  // The buttons' texts name no language; the row's name tells a screen reader which.
  const described = (b) => {
    b.setAttribute("aria-describedby", `name-${id}`);
    return b;
  };
  if (action.kind === "cancel") {
    area.append(described(button(action.label, "", () => call("cancel_download", { id }).catch(() => {}))));
  } else if (action.kind === "installed") {
    const done = document.createElement("span");
    done.className = "installed";
    done.textContent = action.label;
    area.append(done);
    if (allowDelete) {
      const del = described(button("Delete", "danger", async () => {
        del.disabled = true;
        byId("setup-error").textContent = "";
        try {
          await call("delete_language", { code: id });
        } catch (error) {
          showRefusal(errorText(error));
        }
        await refreshOrReport();
      }));
      area.append(" ", del);
    }
  } else {
    area.append(described(button(action.label, "primary", () => startDownload(id))));
  }
  return area;
}

function renderBar(status, bar, id) {
  const progress = lastProgress.get(id);
  if (isDownloading(status, id) && progress) {
    bar.max = progress.max;
    bar.value = progress.value;
    bar.hidden = false;
  } else {
    bar.hidden = true;
  }
}

export function renderLanguagesView(status) {
  for (const id of lastProgress.keys()) if (!isDownloading(status, id)) lastProgress.delete(id);
  byId("brenvik-size").textContent = sizeText(status.brenvik_size);
  const row = byId("model-brenvik");
  row.querySelector(".model-action").replaceWith(
    actionArea(status, "brenvik", status.brenvik_installed, status.brenvik_size, false),
  );
  renderBar(status, row.querySelector("progress"), "brenvik");

  const rows = status.languages
    .filter((l) => l.code !== "en")
    .map((l) => {
      const r = document.createElement("div");
      r.className = "model-row";
      r.id = `model-${l.code}`;
      const texts = document.createElement("div");
      texts.className = "model-texts";
      const name = document.createElement("strong");
      name.id = `name-${l.code}`;
      name.textContent = l.name;
      const line = document.createElement("span");
      line.className = "model-line";
      line.textContent = languageLine(l);
      texts.append(name, line);
      const bar = document.createElement("progress");
      bar.className = "model-progress";
      bar.setAttribute("aria-label", `${l.name} download`);
      renderBar(status, bar, l.code);
      r.append(texts, actionArea(status, l.code, l.installed, l.size, true), bar);
      return r;
    });
  byId("language-list").replaceChildren(...rows);
  byId("setup-done").disabled = !status.brenvik_ready;
}

function onDownload(payload) {
  const outcome = downloadOutcome(currentStatus(), payload);
  if (!outcome.finished) {
    if (!outcome.bar) return;
    lastProgress.set(outcome.id, outcome.bar);
    const bar = document.getElementById(`model-${outcome.id}`)?.querySelector("progress");
    if (!bar) return;
    bar.max = outcome.bar.max;
    bar.value = outcome.bar.value;
    bar.hidden = false;
    return;
  }
  lastProgress.delete(outcome.id);
  if (outcome.failure) {
    showSetupError(outcome.failure.line);
    showStatus(outcome.failure.status, "error");
  }
  refreshOrReport();
}

// Wires the view; gives its event handlers.
export function wireLanguagesView() {
  onStatus(renderLanguagesView);
  byId("setup-done").addEventListener("click", () => {
    showView("main");
    byId("talk").focus();
  });
  return { handlers: { download: onDownload } };
}
