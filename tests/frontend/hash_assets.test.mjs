// The served front end as the build makes it: the main page's modules bundled into one
// script, hashed asset names that every page and module reference agrees with.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const src = resolve(dirname(fileURLToPath(import.meta.url)), "../../frontend");

function build() {
  const top = mkdtempSync(join(tmpdir(), "brenvik-frontend-"));
  const out = join(top, "out");
  execFileSync("cmake", [`-DSRC=${src}`, `-DOUT=${out}`, `-DWORK=${join(top, "work")}`, "-DESBUILD=esbuild", "-P", join(src, "build.cmake")]);
  return out;
}

const have = (tool) => {
  try {
    execFileSync(tool, ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
const missing = !have("cmake") ? "cmake not found" : !have("esbuild") ? "esbuild not found (Debian package esbuild)" : false;

test("built output: eight served files whose references all resolve", { skip: missing }, () => {
  const out = build();
  try {
    const served = readFileSync(join(out, "files.txt"), "utf8").trim().split("\n");
    assert.equal(served.length, 8);
    for (const stem of ["event", "motion", "main", "widget"]) {
      assert.ok(served.some((p) => new RegExp(`^/assets/${stem}-[0-9a-f]{10}\\.js$`).test(p)), `${stem}.js`);
    }
    for (const stem of ["main", "widget"]) {
      assert.ok(served.some((p) => new RegExp(`^/assets/${stem}-[0-9a-f]{10}\\.css$`).test(p)), `${stem}.css`);
    }
    assert.ok(served.includes("/index.html") && served.includes("/widget.html"));
    assert.deepEqual(readdirSync(join(out, "assets")).map((f) => `/assets/${f}`).sort(), served.filter((p) => p.startsWith("/assets/")));

    const refs = [];
    for (const page of ["index.html", "widget.html"]) {
      for (const [, ref] of readFileSync(join(out, page), "utf8").matchAll(/(?:src|href)="([^"]+)"/g)) refs.push(ref.replace(/^\.\//, ""));
    }
    for (const file of served.filter((p) => p.endsWith(".js"))) {
      for (const [, ref] of readFileSync(join(out, file), "utf8").matchAll(/^import .* from "\.\/([^"]+)";$/gm)) refs.push(`assets/${ref}`);
    }
    assert.equal(refs.length, 7, "two references per page, the events module in both page scripts, the motion module in the widget's");
    for (const ref of refs) {
      assert.match(ref, /-[0-9a-f]{10}\.(js|css)$/, ref);
      assert.ok(existsSync(join(out, ref)), ref);
    }

    const again = build();
    assert.equal(readFileSync(join(again, "files.txt"), "utf8"), readFileSync(join(out, "files.txt"), "utf8"), "names are stable");
    rmSync(dirname(again), { recursive: true });
  } finally {
    rmSync(dirname(out), { recursive: true });
  }
});
