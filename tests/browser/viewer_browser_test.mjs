// The viewer in headless Chromium: a nearby link on 127.0.0.1 shows its file; a protected file
// opens with its code; a wrong code and a cut link are refused with their messages.
// Usage: node viewer_browser_test.mjs <share_server>
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const SKIP = 77;
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("playwright-core is not installed (scripts/install-deps installs it)");
  process.exit(SKIP);
}
let executablePath;
try {
  executablePath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
} catch {
  console.log("chromium is not on PATH (scripts/install-deps installs it)");
  process.exit(SKIP);
}

const folder = mkdtempSync(join(tmpdir(), "orva-browser-"));
const server = spawn(process.argv[2], [folder], { stdio: ["pipe", "pipe", "inherit"] });
const info = await new Promise((resolve, reject) => {
  const found = {};
  const lines = createInterface({ input: server.stdout });
  lines.on("line", (line) => {
    const space = line.indexOf(" ");
    if (line === "ready") resolve(found);
    else found[line.slice(0, space)] = line.slice(space + 1);
  });
  server.on("exit", (code) => reject(new Error("share server ended with " + code)));
});

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});

let failures = 0;
async function check(what, body) {
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await body(page);
    console.log("ok   " + what);
  } catch (error) {
    failures++;
    console.log("FAIL " + what + "\n" + error.stack);
  } finally {
    await context.close();
  }
}

const status = (page) => page.locator("#status");

try {
  await check("a link cut short is refused without asking for the package", async (page) => {
    const requests = [];
    page.on("request", (request) => requests.push(new URL(request.url()).pathname));
    const key = info.link.slice(info.link.indexOf("#") + 1);
    await page.goto(info.page + "#" + key.slice(0, 42));
    await page.waitForFunction(() => document.getElementById("status").textContent !== "Opening the shared file…");
    assert.equal(await status(page).textContent(), "This link is not complete or not a Orva link.");
    assert.ok(requests.some((path) => path.endsWith("/s/orva_viewer.wasm")), "the module was loaded");
    assert.ok(!requests.some((path) => path.includes("/v1/s/")), "no request for a package");
  });

  await check("a protected file refuses a wrong code, then opens with its own", async (page) => {
    await page.goto(info.page);
    await page.locator("#open-section").waitFor({ state: "visible" });
    assert.equal(await page.title(), "Orva Viewer");
    const message = page.locator("#open-message");
    await page.click("#open-button");
    assert.equal(await message.textContent(), "Choose the protected file first (it ends in .orvapkg).");
    await page.setInputFiles("#file-input", info.file);
    assert.match(await page.locator("#chosen").textContent(), /^picture\.png\.orvapkg \(0\.0 MB\)$/);
    await page.click("#open-button");
    assert.equal(await message.textContent(), "Type the code the sender gave you.");

    await page.fill("#code", info.other);
    await page.click("#open-button");
    await page.waitForFunction(() => document.getElementById("open-message").textContent !== "Opening…");
    assert.equal(await message.textContent(),
      "This code does not open this file. Check the code, or the file may be damaged or changed.");
    await page.fill("#code", "U" + info.code.slice(1));
    await page.click("#open-button");
    await page.waitForFunction(() => document.getElementById("open-message").textContent !== "Opening…");
    assert.equal(await message.textContent(), "That is not a Orva code. It has 13 groups of 4 letters and numbers.");
    assert.ok(await page.locator("#file-section").isHidden(), "nothing shown after a refusal");

    // Typed in lower case with blanks for the dashes.
    await page.fill("#code", info.code.toLowerCase().replaceAll("-", " "));
    await page.click("#open-button");
    await page.waitForFunction(() => !document.getElementById("file-section").hidden);
    assert.equal(await status(page).textContent(), "Opened here, on this device. Nothing was sent anywhere.");
    assert.equal(await page.locator("#file-name").textContent(), "picture.png");
    assert.equal(await page.locator("#file-details").textContent(), "67 bytes · protected file, no expiry");
    assert.ok(await page.locator("#open-section").isHidden());
    assert.equal(await page.inputValue("#code"), "");
    const picture = page.locator("#file-shown img");
    assert.equal(await picture.getAttribute("alt"), "picture.png");
    assert.match(await picture.getAttribute("src"), /^blob:/);
    await page.waitForFunction(() => document.querySelector("#file-shown img").complete);
    assert.equal(await picture.evaluate((img) => img.naturalWidth), 1, "the picture decodes");
    assert.equal(await page.locator("#file-shown a.save").textContent(), "Save the file");
  });

  await check("a nearby link shows its file and leaves no key in the address", async (page) => {
    await page.goto(info.link);
    await page.waitForFunction(() => document.getElementById("status").textContent !== "Opening the shared file…");
    assert.equal(await status(page).textContent(), "Shared with you from Orva.");
    assert.ok(!page.url().includes("#"), "the key left the address bar: " + page.url());
    assert.equal(await page.locator("#file-name").textContent(), "notes.txt");
    assert.equal(await page.locator("#file-shown pre").textContent(), "Shopping list\nbread, apples, <b>not bold</b>\n");
    assert.equal(await page.locator("#file-shown b").count(), 0, "the text is never markup");
    assert.match(await page.locator("#file-details").textContent(), /^45 bytes · link expires /);
    assert.equal(await page.locator("#file-notes").textContent(),
      "This link could be opened only once; it will not open again, so keep this page open while you need it.");
  });

  await check("a link opened after its time shows that it expired", async (page) => {
    await page.clock.install({ time: Date.now() + 3600 * 1000 });
    await page.goto(info.late);
    await page.waitForFunction(() => document.getElementById("status").textContent !== "Opening the shared file…");
    assert.equal(await status(page).textContent(), "This link has expired.");
    assert.ok(await page.locator("#file-section").isHidden());
  });

  await check("a shared web page is only offered to save, never rendered", async (page) => {
    await page.goto(info.html);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Shared with you from Orva.");
    assert.equal(await page.locator("#injected").count(), 0);
    assert.equal(await page.title(), "Orva Viewer");
    assert.equal(await page.locator("#file-shown > *").count(), 1);
    const save = page.locator("#file-shown a.save");
    assert.equal(await save.textContent(), "Save the file");
    assert.equal(await save.getAttribute("download"), "page.html");
  });

  await check("a view-only web page is not offered at all", async (page) => {
    await page.goto(info.viewonly);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Shared with you from Orva.");
    assert.equal(await page.locator("#file-shown > *").count(), 0);
    assert.equal(await page.locator("#file-notes").textContent(),
      "This kind of file cannot be shown here, and the sender allowed viewing only. " +
      "View only: there is no download here, but anyone can still photograph or record the screen. " +
      "This link could be opened only once; it will not open again, so keep this page open while you need it.");
  });
} finally {
  await browser.close();
  server.stdin.end();
  rmSync(folder, { recursive: true, force: true });
}

if (failures > 0) {
  console.log(failures + " failed");
  process.exit(1);
}
