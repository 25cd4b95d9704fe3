import { test } from "node:test";
import assert from "node:assert/strict";

import { easeInOut, pulseOpacity, meterWidth, Motion, pageMotion, FRAME_MS } from "../../frontend/assets/motion.js";

// A clock the test moves by hand; `later` keeps the one frame asked for. `make` builds
// what the clock drives from its `now` and `later`.
function manualClock(make = (seam, clock) => new Motion({ ...seam, hidden: () => clock.hidden })) {
  const clock = { ms: 0, frames: [], hidden: false };
  const seam = { now: () => clock.ms, later: (run, ms) => clock.frames.push({ at: clock.ms + ms, run }) };
  clock.motion = make(seam, clock);
  // Runs the frames due by `ms`, in turn, as the page's timer would.
  clock.to = (ms) => {
    for (;;) {
      const due = clock.frames.filter((f) => f.at <= ms).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      clock.frames.splice(clock.frames.indexOf(due), 1);
      clock.ms = due.at;
      clock.drawn = due.at;
      due.run();
    }
    clock.ms = ms;
  };
  return clock;
}

const element = () => ({ style: { width: "", opacity: "" } });
const percent = (width) => `${Math.round(width * 100) / 100}%`;

// The document as the page's clock sees it: whether it is hidden, and its
// "visibilitychange" listeners, which `turn` calls as the browser does.
function fakePage() {
  const listeners = [];
  return {
    hidden: false,
    addEventListener(type, listener) {
      if (type === "visibilitychange") listeners.push(listener);
    },
    turn(hidden) {
      this.hidden = hidden;
      for (const listener of listeners) listener();
    },
  };
}

test("the ease-in-out curve has the style sheets' shape", () => {
  for (const [x, y] of [[0, 0], [1, 1], [0.5, 0.5], [0.25, 0.1291], [0.75, 0.8709], [-1, 0], [2, 1]]) {
    assert.ok(Math.abs(easeInOut(x) - y) < 1e-3, `${x}: ${easeInOut(x)}`);
  }
});

test("a pulse fades to its low at half the period and back, whatever the cycle", () => {
  for (const [ms, want] of [[0, 1], [500, 0.3], [1000, 1], [250, 0.65], [750, 0.65], [3500, 0.3], [-500, 0.3]]) {
    assert.ok(Math.abs(pulseOpacity(ms, 1000, 0.3) - want) < 1e-6, `${ms} ms: ${pulseOpacity(ms, 1000, 0.3)}`);
  }
  assert.ok(pulseOpacity(100, 1000, 0.3) > pulseOpacity(200, 1000, 0.3));
  assert.ok(pulseOpacity(600, 1000, 0.3) < pulseOpacity(700, 1000, 0.3));
});

test("a meter moves linearly over 60 ms and stays", () => {
  for (const [ms, want] of [[0, 20], [-5, 20], [30, 50], [45, 65], [60, 80], [1000, 80]]) {
    assert.equal(meterWidth(20, 80, ms), want, `${ms} ms`);
  }
});

test("meters and dots move on one clock that stops when nothing moves", () => {
  const clock = manualClock();
  const fill = element();
  const dot = element();
  clock.motion.meter(fill, 60);
  clock.motion.pulse(dot, { period: 1000, low: 0.3 });
  assert.equal(clock.frames.length, 1, "one frame for both");
  clock.to(FRAME_MS);
  assert.equal(fill.style.width, `${Math.round((60 * FRAME_MS) / 60 * 100) / 100}%`);
  assert.equal(dot.style.opacity, pulseOpacity(FRAME_MS, 1000, 0.3).toFixed(3));
  clock.to(100);
  assert.equal(fill.style.width, "60%");

  // A new level once the meter has come to rest moves on the clock's next frame.
  clock.motion.meter(fill, 0);
  clock.to(100 + FRAME_MS);
  assert.ok(clock.drawn > 100);
  assert.equal(fill.style.width, `${Math.round(meterWidth(60, 0, clock.drawn - 100) * 100) / 100}%`);

  // The same pulse asked again keeps its phase; another one starts again.
  clock.motion.pulse(dot, { period: 1000, low: 0.3 });
  clock.to(500);
  assert.equal(dot.style.opacity, pulseOpacity(clock.drawn, 1000, 0.3).toFixed(3));
  clock.motion.pulse(dot, { period: 600, low: 0.3 });
  clock.to(500 + FRAME_MS);
  assert.equal(dot.style.opacity, pulseOpacity(clock.drawn - 500, 600, 0.3).toFixed(3));

  clock.motion.pulse(dot, null);
  assert.equal(dot.style.opacity, "");
  clock.to(10_000);
  assert.equal(fill.style.width, "0%");
  assert.equal(clock.frames.length, 0, "the clock rests");
});

test("a hidden page jumps its meters to their levels and leaves its dots still", () => {
  const clock = manualClock();
  const fill = element();
  const dot = element();
  clock.motion.pulse(dot, { period: 500, low: 0.35 });
  clock.to(100);
  assert.notEqual(dot.style.opacity, "");
  clock.hidden = true;
  clock.motion.meter(fill, 40);
  clock.to(100 + FRAME_MS);
  assert.equal(fill.style.width, "40%");
  assert.equal(dot.style.opacity, "");
  assert.equal(clock.frames.length, 0, "no frames while hidden");

  // Shown again: the page asks for a frame and the dot goes on in its phase.
  clock.hidden = false;
  clock.motion.schedule();
  clock.to(400);
  assert.equal(dot.style.opacity, pulseOpacity(clock.drawn, 500, 0.35).toFixed(3));
  assert.equal(clock.frames.length, 1);
});

test("a level that comes while the meter moves starts from the width shown", () => {
  const clock = manualClock();
  const fill = element();
  clock.motion.meter(fill, 60);
  clock.to(FRAME_MS);
  const shown = meterWidth(0, 60, FRAME_MS);
  assert.equal(fill.style.width, percent(shown));

  // Between two frames, well before the meter reaches 60.
  clock.to(40);
  clock.motion.meter(fill, 0);
  clock.to(2 * FRAME_MS);
  assert.equal(clock.drawn, 2 * FRAME_MS);
  assert.equal(fill.style.width, percent(meterWidth(shown, 0, 2 * FRAME_MS - 40)));
  // Moved from the last level instead, the meter would jump up before it falls.
  assert.ok(meterWidth(60, 0, 2 * FRAME_MS - 40) > shown);
  clock.to(1000);
  assert.equal(fill.style.width, "0%");
});

test("a page shown again asks for a frame, and a hidden one asks for none", () => {
  const page = fakePage();
  const clock = manualClock((seam) => pageMotion({ page, ...seam }));
  const dot = element();
  clock.motion.pulse(dot, { period: 500, low: 0.35 });
  clock.to(100);
  assert.notEqual(dot.style.opacity, "");

  page.turn(true);
  clock.to(200);
  assert.equal(dot.style.opacity, "", "still while hidden");
  assert.equal(clock.frames.length, 0, "no frames while hidden");

  // Nothing else asks for a frame: only the page's showing does.
  clock.to(1000);
  page.turn(false);
  assert.equal(clock.frames.length, 1, "a frame asked for at the showing");
  clock.to(1000 + FRAME_MS);
  assert.equal(clock.drawn, 1000 + FRAME_MS);
  assert.equal(dot.style.opacity, pulseOpacity(clock.drawn, 500, 0.35).toFixed(3));
  assert.equal(clock.frames.length, 1, "the dot goes on pulsing");
});
