import { test } from "node:test";
import assert from "node:assert/strict";
import { useBridge, call, listen, openFileDialog, writeClipboard, errorText } from "../../frontend/assets/event.js";

test("commands resolve with the reply and reject with the error text", async () => {
  const seen = [];
  useBridge({
    invoke: async (command, args) => {
      seen.push([command, args]);
      if (command === "download") throw "unknown download 'en'";
      if (command === "speak") throw new Error("couldn't start the system voice");
      return { ok: true };
    },
  });
  assert.deepEqual(await call("get_status"), { ok: true });
  await assert.rejects(call("download", { id: "en" }), (e) => e === "unknown download 'en'");
  await assert.rejects(call("speak", { text: "x", language: "de" }), (e) => e === "couldn't start the system voice");
  assert.deepEqual(seen, [["get_status", {}], ["download", { id: "en" }], ["speak", { text: "x", language: "de" }]]);
});

test("events arrive as { payload }; a throwing handler does not escape into the bridge", async () => {
  const handlers = {};
  useBridge({
    listen: async (event, handler) => {
      handlers[event] = handler;
      return () => delete handlers[event];
    },
  });
  const got = [];
  const unlisten = await listen("level", (e) => got.push(e));
  handlers.level({ event: "level", payload: 0.25 });
  handlers.level({ event: "level", payload: null });
  assert.deepEqual(got, [{ payload: 0.25 }, { payload: null }]);
  unlisten();
  assert.equal(handlers.level, undefined);

  const quiet = console.error;
  console.error = () => {};
  try {
    await listen("notice", () => {
      throw new Error("boom");
    });
    assert.doesNotThrow(() => handlers.notice({ event: "notice", payload: "hello" }));
  } finally {
    console.error = quiet;
  }
});

test("file dialog and clipboard go through the bridge", async () => {
  const asked = [];
  let reply = "/home/ana/talk.wav";
  useBridge({
    openFile: async (options) => {
      asked.push(options);
      return reply;
    },
    writeText: async (text) => {
      if (text === "") throw "nothing to write";
      asked.push(text);
    },
  });
  const filters = [{ name: "WAV audio", extensions: ["wav"] }];
  assert.equal(await openFileDialog(filters), "/home/ana/talk.wav");
  reply = null;
  assert.equal(await openFileDialog(filters), null);
  await writeClipboard("Hallo");
  await assert.rejects(writeClipboard(""), (e) => e === "nothing to write");
  assert.deepEqual(asked, [{ filters }, { filters }, "Hallo"]);
});

test("without a bridge every call rejects with a readable text", async () => {
  useBridge(null);
  await assert.rejects(call("get_status"), (e) => e === "the application bridge is not available");
  assert.equal(errorText({ message: "m" }), "m");
  assert.equal(errorText(42), "42");
});
