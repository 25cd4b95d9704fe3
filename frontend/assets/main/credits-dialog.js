// The credits dialog: opened from the status bar, with no behaviour beyond closing.

import { byId } from "./state.js";

export function wireCreditsDialog() {
  byId("credits").addEventListener("click", () => byId("credits-dialog").showModal());
  byId("credits-close").addEventListener("click", () => byId("credits-dialog").close());
}
