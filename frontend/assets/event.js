// The pages' one way to the core: commands out, events in, and the two framework
// facilities a page may use (the file-open dialog and the clipboard text write).
// Everything that knows the shell's bridge lives here, so a change of the bridge's
// shape is a change of this file only.

let bridge = null;

// Tests and tools hand in their own bridge; the pages use the shell's.
export function useBridge(replacement) {
  bridge = replacement;
}

function shell() {
  const found = bridge ?? globalThis.window?.brenvik;
  if (!found) throw "the application bridge is not available";
  return found;
}

// A rejection from the bridge is the message text; anything else is turned into one
// so that the pages can always show what they catch.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// Sends a command with its JSON arguments; resolves with the reply, rejects with the
// error text.
export async function call(command, args = {}) {
  try {
    return await shell().invoke(command, args);
  } catch (error) {
    throw errorText(error);
  }
}

// Subscribes to an event of this window. The handler gets { payload }; one handler's
// fault must not silence the others, so it is caught here.
export async function listen(event, handler) {
  // The bridge hands each event over as { event, payload }.
  return shell().listen(event, (message) => {
    try {
      handler({ payload: message?.payload ?? null });
    } catch (error) {
      console.error(`"${event}" handler failed:`, error);
    }
  });
}

// The file-open dialog for one file; resolves with the path, or null when cancelled.
export async function openFileDialog(filters) {
  try {
    const path = await shell().openFile({ filters });
    return typeof path === "string" && path !== "" ? path : null;
  } catch (error) {
    throw errorText(error);
  }
}

export async function writeClipboard(text) {
  try {
    await shell().writeText(text);
  } catch (error) {
    throw errorText(error);
  }
}
