// The main page's way to the core: the shared module's command call, event subscription
// and the two desktop facilities. Every module of this page imports them from here, so
// the page's one script imports the shared module once.
export { call, listen, openFileDialog, writeClipboard, errorText } from "../event.js";
