// The pages' moving parts, the pulsing dots and the level meters, drawn by one clock
// of about 30 frames a second. Without a GPU driver WebKit draws every frame on the
// processor, and style sheet animations ask for a frame at each of the display's
// refreshes for as long as they run: a meter that a new level moves every 50 ms never
// rests, so the page would be redrawn 60 times a second for as long as a recording
// lasts. One clock for everything that moves keeps those frames together and half as
// many, at a rate the eye does not tell apart from the display's on these small parts.

export const FRAME_MS = 33;
// How long a meter takes, linearly, from the width it shows to a new level's.
export const METER_MS = 60;

// The "ease-in-out" curve of style sheets, cubic-bezier(0.42, 0, 0.58, 1), at x in [0, 1].
export function easeInOut(x) {
  if (!(x > 0)) return 0;
  if (!(x < 1)) return 1;
  const curve = (t, a, b) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  // x(t) rises with t, so halving the interval finds t for x to well under a pixel.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i += 1) {
    const mid = (lo + hi) / 2;
    if (curve(mid, 0.42, 0.58) < x) lo = mid;
    else hi = mid;
  }
  return curve((lo + hi) / 2, 0, 1);
}

// A dot's opacity `ms` after its pulse began: from 1 down to `low` at half the period
// and back, eased at both ends of each half.
export function pulseOpacity(ms, period, low) {
  const phase = (((ms % period) + period) % period) / period;
  if (phase < 0.5) return 1 + (low - 1) * easeInOut(phase * 2);
  return low + (1 - low) * easeInOut((phase - 0.5) * 2);
}

// A meter's width `ms` after it was asked to move from `from` to `to`.
export function meterWidth(from, to, ms) {
  if (!(ms < METER_MS)) return to;
  if (!(ms > 0)) return from;
  return from + ((to - from) * ms) / METER_MS;
}

// The clock and what it moves. It runs only while something moves; a hidden page jumps
// every meter to its level and leaves its dots still until it is shown again.
export class Motion {
  constructor({ now = () => performance.now(), later = (run, ms) => setTimeout(run, ms), hidden = () => false } = {}) {
    this.now = now;
    this.later = later;
    this.hidden = hidden;
    this.pulses = new Map(); // element -> { period, low, start }
    this.meters = new Map(); // element -> { from, to, since, shown }
    this.pending = false;
  }

  // Starts, changes or (with null) ends a dot's pulse. The same pulse asked again keeps
  // its phase, as a style sheet animation does when its class is set again.
  pulse(element, pulse) {
    const running = this.pulses.get(element);
    if (!pulse) {
      if (running) {
        this.pulses.delete(element);
        element.style.opacity = "";
      }
      return;
    }
    if (running && running.period === pulse.period && running.low === pulse.low) return;
    this.pulses.set(element, { period: pulse.period, low: pulse.low, start: this.now() });
    this.schedule();
  }

  // Moves a meter to `percent` from the width it shows now (an empty one at first).
  meter(element, percent) {
    const shown = this.meters.get(element)?.shown ?? 0;
    this.meters.set(element, { from: shown, to: percent, since: this.now(), shown });
    this.schedule();
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    this.later(() => this.tick(), FRAME_MS);
  }

  // Draws one frame and asks for the next while anything still moves.
  tick() {
    this.pending = false;
    const now = this.now();
    const hidden = this.hidden();
    let moving = false;
    for (const [element, meter] of this.meters) {
      const width = hidden ? meter.to : meterWidth(meter.from, meter.to, now - meter.since);
      if (width !== meter.shown) {
        meter.shown = width;
        element.style.width = `${Math.round(width * 100) / 100}%`;
      }
      if (width !== meter.to) moving = true;
    }
    for (const [element, pulse] of this.pulses) {
      element.style.opacity = hidden ? "" : pulseOpacity(now - pulse.start, pulse.period, pulse.low).toFixed(3);
      if (!hidden) moving = true;
    }
    if (moving) this.schedule();
  }
}

// The page's one clock; a page shown again picks its dots up where their pulses are.
// `page` stands for the document, and `now` and `later` for the page's clock and timer.
export function pageMotion({ page = globalThis.document, now, later } = {}) {
  const motion = new Motion({ now, later, hidden: () => page.hidden });
  page.addEventListener("visibilitychange", () => {
    if (!page.hidden) motion.schedule();
  });
  return motion;
}
