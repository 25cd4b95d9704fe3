// Checks on the page files themselves: what the content security policy and the
// offline promise require of them, and that every element the scripts look up exists.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, readdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../../frontend");
const read = (path) => readFileSync(join(root, path), "utf8");
const pages = ["index.html", "widget.html"];
const mainModules = readdirSync(join(root, "assets/main")).filter((f) => f.endsWith(".js")).map((f) => `assets/main/${f}`);
const scripts = ["assets/main.js", "assets/widget.js", "assets/event.js", "assets/motion.js", ...mainModules];
const styles = ["assets/main.css", "assets/widget.css"];

const ids = (html) => new Set([...html.matchAll(/\sid="([^"]+)"/g)].map((m) => m[1]));

test("pages carry no inline script or handler and load one module script and one style sheet", () => {
  for (const page of pages) {
    const html = read(page);
    const tags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(tags.length, 1, page);
    assert.match(tags[0][1], /type="module"/, page);
    assert.match(tags[0][1], /src="[^"]+"/, page);
    assert.equal(tags[0][2].trim(), "", `${page}: inline script`);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${page}: inline event handler`);
    assert.doesNotMatch(html, /javascript:/i, page);
    assert.equal([...html.matchAll(/rel="stylesheet"/g)].length, 1, page);
    assert.match(html, /<html lang="en">/, page);
    assert.match(html, /<meta charset="utf-8">/, page);
  }
  assert.match(read("index.html"), /<title>Brenvik Translator<\/title>/);
  assert.match(read("widget.html"), /<title>Dictation<\/title>/);
});

test("every reference of a page or module is a local file that exists", () => {
  for (const page of pages) {
    for (const [, ref] of read(page).matchAll(/(?:src|href)="([^"]+)"/g)) {
      assert.ok(existsSync(join(root, ref)), `${page} -> ${ref}`);
    }
  }
  for (const script of scripts) {
    for (const [, ref] of read(script).matchAll(/^import .* from "([^"]+)";$/gm)) {
      assert.match(ref, /^\.\.?\//, `${script}: ${ref}`);
      assert.ok(existsSync(join(root, dirname(script), ref)), `${script} -> ${ref}`);
    }
  }
});

test("nothing reaches the network and nothing builds markup from text", () => {
  for (const file of [...pages, ...scripts, ...styles]) {
    const text = read(file);
    assert.doesNotMatch(text, /\b(?:https?|wss?|ftp):\/\//i, `${file}: remote address`);
    assert.doesNotMatch(text, /(?:src|href|url\()\s*=?\s*["']?\/\//i, `${file}: protocol-relative address`);
    assert.doesNotMatch(text, /@import|@font-face/, `${file}: outside style or font`);
  }
  for (const script of scripts) {
    const code = read(script);
    for (const sink of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\b/, /\bfetch\(/, /XMLHttpRequest/, /WebSocket/]) {
      assert.doesNotMatch(code, sink, `${script}: ${sink}`);
    }
  }
});

test("every element the scripts look up exists in its page", () => {
  const wanted = new Set();
  for (const script of ["assets/main.js", ...mainModules]) {
    const code = read(script);
    const list = code.match(/for \(const id of \[([\s\S]*?)\]\)/);
    if (list) for (const [, id] of list[1].matchAll(/"([^"]+)"/g)) wanted.add(id);
    for (const [, id] of code.matchAll(/(?:getElementById|byId)\("([^"]+)"\)/g)) wanted.add(id);
  }
  assert.ok(wanted.size > 30, "the lookups were found");
  const index = ids(read("index.html"));
  for (const id of wanted) assert.ok(index.has(id), `index.html lacks #${id}`);

  const widget = ids(read("widget.html"));
  for (const [, id] of read("assets/widget.js").matchAll(/getElementById\("([^"]+)"\)/g)) {
    assert.ok(widget.has(id), `widget.html lacks #${id}`);
  }
});

test("the main page holds its views in order and the fixed texts as written", () => {
  const html = read("index.html");
  const order = ["setup", "main", "dictation-dialog", "credits-dialog"].map((id) => html.indexOf(`id="${id}"`));
  assert.deepEqual([...order].sort((a, b) => a - b), order);
  assert.ok(order.every((i) => i > 0));
  assert.match(html, /<section id="setup"[^>]*\shidden>/);
  assert.match(html, /<section id="main"[^>]*\shidden>/);
  for (const text of [
    "Speech recognition and translation run entirely on this computer. Download the models once; after that, nothing goes online.",
    "English is built in. Each language below adds translation to and from it; any two installed languages can be translated between.",
    "Hold the button and speak. What you say appears here.",
    "The translation appears here.",
    "Hold to talk: up to 30 seconds. Live: transcribes as you speak. Meeting: live, with no time limit, saved to Documents › Brenvik Translator.",
    "Type by voice in any app. Hold the shortcut, speak, and release; the text is typed at your cursor.",
    "Types the translation into the <b>To</b> language",
    '<option value="auto">Detect language</option>',
    '<option value="spoken">Type what I say</option>',
    '<option value="translated">Type the translation</option>',
    'aria-label="Swap languages"',
    'aria-label="Recording mode"',
    '<kbd>Alt</kbd> <kbd>Shift</kbd> <kbd>Space</kbd>',
  ]) {
    assert.ok(html.includes(text), text);
  }
});

test("the widget page never asks for the focus", () => {
  const html = read("widget.html");
  assert.doesNotMatch(html, /<(input|textarea|select)\b/);
  assert.doesNotMatch(html, /autofocus/);
  assert.match(html, /<button[^>]*id="mode"[^>]*tabindex="-1"/);
  assert.doesNotMatch(read("assets/widget.js"), /\.focus\(/);
  assert.match(html, /id="pill"[^>]*data-phase="listening"/);
});
