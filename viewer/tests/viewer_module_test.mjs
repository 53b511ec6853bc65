// The viewer module under node: it imports nothing and exports exactly its list, and it opens
// the packages the program's own code sealed (written by package_writer) as the program does.
// Usage: node viewer_module_test.mjs <package_writer> <orva_viewer.wasm>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [writer, modulePath] = process.argv.slice(2);
let failures = 0;
function check(what, body) {
  try {
    body();
    console.log("ok   " + what);
  } catch (error) {
    failures++;
    console.log("FAIL " + what + "\n" + error.stack);
  }
}

const bytes = readFileSync(modulePath);
const compiled = new WebAssembly.Module(bytes);

check("the module imports nothing", () => {
  assert.deepEqual(WebAssembly.Module.imports(compiled), []);
});

check("the module exports exactly its list", () => {
  const exports = WebAssembly.Module.exports(compiled).map((e) => e.name + ":" + e.kind).sort();
  const expected = ["memory:memory", "alloc:function", "dealloc:function", "link_id:function", "open_share:function",
    "open_file:function", "text_ptr:function", "text_len:function", "data_ptr:function", "data_len:function",
    "clear:function"].sort();
  assert.deepEqual(exports, expected);
});

const m = new WebAssembly.Instance(compiled, {}).exports;

function copyIn(data) {
  const at = m.alloc(data.length);
  assert.notEqual(at, 0);
  new Uint8Array(m.memory.buffer, at, data.length).set(data);
  return at;
}
const readText = () => new TextDecoder().decode(new Uint8Array(m.memory.buffer, m.text_ptr(), m.text_len()));

function pattern(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = (Math.imul(i, 31) + Math.floor(i / 1048576) * 7 + 3) & 255;
  return out;
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const folder = mkdtempSync(join(tmpdir(), "orva-viewer-"));
try {
  execFileSync(writer, [folder]);
  const cases = JSON.parse(readFileSync(join(folder, "cases.json"), "utf8"));
  for (const c of cases) {
    check(c.mode + ": " + c.what, () => {
      const key = new TextEncoder().encode(c.key);
      const pkg = readFileSync(join(folder, c.package));
      const keyAt = copyIn(key);
      const pkgAt = copyIn(pkg);
      const now = c.now === null ? NaN : c.now;
      if (c.mode === "link") {
        const idResult = m.link_id(keyAt, key.length);
        assert.equal(idResult, c.expect === 1 ? 1 : 0, "link_id");
        if (c.expect === 0) assert.equal(readText(), c.id);
      }
      const result = c.mode === "link" ? m.open_share(keyAt, key.length, pkgAt, pkg.length, now)
                                       : m.open_file(keyAt, key.length, pkgAt, pkg.length, now);
      m.dealloc(keyAt, key.length);
      m.dealloc(pkgAt, pkg.length);
      assert.equal(result, c.expect, "result");
      if (result !== 0) {
        assert.equal(m.data_len(), 0, "no content after a failure");
        m.clear();
        return;
      }
      const text = readText();
      const description = JSON.parse(text);
      const expected = c.mode === "link"
        ? { name: c.name, size: c.size, created: c.created, expires: c.expires,
            viewOnly: (c.flags & 1) !== 0, oneTime: (c.flags & 2) !== 0 }
        : { name: c.name, size: c.size, created: c.created };
      assert.deepEqual(Object.keys(description), Object.keys(expected), "keys in their order");
      assert.deepEqual(description, expected);
      assert.ok(!/[\u2028\u2029]/.test(text), "line separators written as \\u escapes");
      const content = new Uint8Array(m.memory.buffer, m.data_ptr(), m.data_len());
      assert.ok(sameBytes(content, pattern(c.size)), "content");
      m.clear();
      assert.equal(m.text_len(), 0);
      assert.equal(m.data_len(), 0);
    });
  }
  check("memory is given back between opens", () => {
    const before = m.memory.buffer.byteLength;
    const probe = m.alloc(1);
    m.dealloc(probe, 1);
    const again = m.alloc(1);
    m.dealloc(again, 1);
    assert.equal(probe, again);
    assert.equal(m.memory.buffer.byteLength, before);
  });
} finally {
  rmSync(folder, { recursive: true, force: true });
}

if (failures > 0) {
  console.log(failures + " failed");
  process.exit(1);
}
