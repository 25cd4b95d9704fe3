// The dictation settings dialog: the two shortcuts, the switch and the default mode, and
// whether the system lets the application type into other applications.

import { call, errorText } from "./bridge.js";
import { byId, showStatus } from "./state.js";

const str = (value) => (typeof value === "string" ? value : "");

// "Alt+Shift+Space" or "⌥ ⇧ Space" -> one key cap per piece.
export function shortcutCaps(text) {
  return str(text).split(/[ +]/).filter((piece) => piece !== "");
}

function renderCaps(cell, text) {
  const parts = [];
  for (const piece of shortcutCaps(text)) {
    if (parts.length) parts.push(" ");
    const key = document.createElement("kbd");
    key.textContent = piece;
    parts.push(key);
  }
  cell.replaceChildren(...parts);
}

function linkButton(text, onClick) {
  const b = document.createElement("button");
  b.type = "button";
  b.className = "link";
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

export async function refreshDictationDialog() {
  const info = await call("get_dictation");
  const enabled = info?.enabled === true;
  byId("dictation-enabled").checked = enabled;
  byId("dictation-mode").value = info?.default_mode === "translated" ? "translated" : "spoken";
  byId("dictation-mode").disabled = !enabled;
  byId("dictation-error").textContent = typeof info?.shortcut_error === "string" ? info.shortcut_error : "";
  const shortcuts = Array.isArray(info?.shortcuts) ? info.shortcuts : [];
  renderCaps(byId("shortcut-spoken"), shortcuts[0]);
  renderCaps(byId("shortcut-translated"), shortcuts[1]);
  const access = byId("dictation-access");
  access.replaceChildren();
  if (info?.accessibility === true) {
    access.textContent = "✓ Allowed to type into other apps.";
  } else {
    access.append(
      "To type into other apps, Brenvik Translator needs an X11 session with the XTEST extension. Until then, dictated text is copied to the clipboard. ",
      linkButton("Open Accessibility settings", () => {
        call("open_accessibility_settings")
          .then((text) => {
            if (typeof text === "string" && text) access.textContent = text;
          })
          .catch(() => {});
      }),
    );
  }
}

async function changeDictation() {
  try {
    await call("set_dictation", {
      enabled: byId("dictation-enabled").checked,
      defaultMode: byId("dictation-mode").value,
    });
  } catch (error) {
    showStatus(errorText(error), "error");
  }
  try {
    await refreshDictationDialog();
  } catch {
    // The controls keep what the user chose; the next opening reads the core again.
  }
}

async function openDictation() {
  try {
    await refreshDictationDialog();
  } catch {
    return;
  }
  const dialog = byId("dictation-dialog");
  if (!dialog.open) dialog.showModal();
}

export function wireDictationDialog() {
  byId("dictation").addEventListener("click", openDictation);
  byId("dictation-enabled").addEventListener("change", changeDictation);
  byId("dictation-mode").addEventListener("change", changeDictation);
  byId("dictation-done").addEventListener("click", () => byId("dictation-dialog").close());
}
