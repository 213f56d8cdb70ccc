// The dashboard and the setup wizard in Debian's Chromium: what a person
// sees and clicks, what the pages send, and that other sites' pages are
// refused. Usage: node run.mjs <fixture program> <folder for screenshots>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [fixturePath, shotsDir] = process.argv.slice(2);
mkdirSync(shotsDir, { recursive: true });
let passed = 0;
let failed = 0;

function check(cond, what) {
  if (cond) {
    passed++;
  } else {
    failed++;
    console.error(`FAIL: ${what}`);
  }
}

const fixture = spawn(fixturePath, [], { stdio: ["pipe", "pipe", "inherit"] });
const env = await new Promise((resolve, reject) => {
  createInterface({ input: fixture.stdout }).once("line", (l) => resolve(JSON.parse(l)));
  fixture.once("exit", (code) => reject(new Error(`fixture exited with ${code}`)));
});

const profile = mkdtempSync(join(tmpdir(), "haldrix-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // A name that resolves to this machine, as DNS rebinding would make it.
    "--host-resolver-rules=MAP rebind.test 127.0.0.1",
  ],
});

// A screenshot that is not one flat colour: a PNG of a blank page is tiny.
async function shoot(page, name) {
  const png = await page.screenshot({ fullPage: true });
  writeFileSync(join(shotsDir, name), png);
  check(png.length > 8000, `${name} is not blank (${png.length} bytes)`);
}

async function api(path) {
  const res = await fetch(env.dashboard + path);
  return res.json();
}

async function toast(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector("#toast")?.textContent.includes(t), text, { timeout: 5000 });
}

try {
  const page = await context.newPage();
  page.setDefaultTimeout(8000);
  const sent = [];
  page.on("request", (r) => {
    if (r.method() !== "GET") sent.push({ method: r.method(), url: r.url(), body: r.postData() });
  });
  page.on("dialog", (d) => d.accept());

  // Load and refresh.
  await page.goto(env.dashboard + "/");
  check((await page.title()) === "HALDRIX Gateway", "title");
  await page.waitForFunction(() => document.querySelector("#conn-state")?.textContent === "connected");
  check((await page.textContent("#uptime")).match(/^1h 1m$/), "uptime shows hours and minutes");
  check((await page.textContent("#cache-roster")).trim() === "2", "roster count");
  await shoot(page, "dashboard.png");

  // Add a printer whose name is markup: shown as text, found again.
  const evilName = "<b>x</b>/1";
  await page.click("#add-printer");
  await page.fill("#p-name", evilName);
  await page.fill("#p-ip", "10.0.0.7");
  await page.click("#p-save");
  await toast(page, "printer added");
  await page.waitForFunction((n) => document.querySelector("#printer-table").textContent.includes(n), evilName);
  check((await page.$$("#printer-table b")).length === 0, "no markup from a printer name");
  const post = sent.find((r) => r.method === "POST");
  check(post && JSON.parse(post.body).port === 9100 && JSON.parse(post.body).name === evilName,
    "POST carries the printer object");

  // Locators find the row again at each use: refreshes may rebuild the table.
  const row = page.locator("#printer-table tbody tr").last();
  await row.locator(".test-btn").click();
  await page.waitForFunction(() => [...document.querySelectorAll(".test-btn")].some((b) => /ms$/.test(b.textContent)));

  await row.locator(".edit-btn").click();
  check((await page.textContent("#p-title")) === "Edit Printer", "edit dialog title");
  check((await page.inputValue("#p-name")) === evilName, "edit dialog filled");
  await page.fill("#p-port", "9101");
  await page.click("#p-save");
  await toast(page, "printer updated");
  const put = sent.find((r) => r.method === "PUT");
  check(put && put.url.endsWith("/api/printers/%3Cb%3Ex%3C%2Fb%3E%2F1"), `PUT path encoded (${put?.url})`);
  check(readFileSync(env.ini, "utf8").includes("port       = 9101\r\n"), "INI file holds the new port");

  await row.locator(".del-btn").click();
  await toast(page, "printer deleted");
  check((await api("/api/printers")).length === 1, "printer deleted");

  // Settings and credentials dialogs send what they should.
  await page.click("#settings-edit");
  await page.selectOption("#s-level", "DEBUG");
  await page.click("#s-save");
  await toast(page, "Settings saved");
  const settings = sent.find((r) => r.url.endsWith("/api/settings"));
  const sbody = JSON.parse(settings.body);
  check(sbody.log_level === "DEBUG" && sbody.auto_start === true && sbody.api_url === "https://cloud.haldrix.com",
    `settings body ${settings.body}`);

  await page.click("#creds-edit");
  await page.fill("#c-site", "5");
  await page.click("#c-save");
  await toast(page, "credentials updated");
  const creds = sent.find((r) => r.url.endsWith("/api/credentials"));
  check(creds.body === '{"site_id":5}', `credentials body ${creds.body}`);
  await page.waitForFunction(() => document.querySelector("#cred-site")?.textContent === "5");
  await shoot(page, "dashboard-after.png");

  // Another site's page: its requests reach the gateway and are refused.
  const before = readFileSync(env.ini, "utf8");
  const evil = await context.newPage();
  await evil.goto(`${env.cloud}/evil?to=${env.dashboard}`);
  await evil.waitForFunction(() => document.title === "done");
  check(readFileSync(env.ini, "utf8") === before, "cross-site requests changed no printer");
  const after = await api("/api/credentials");
  check(after.refresh_token === "••••••••", "cross-site request stored no token");
  // DNS rebinding: the same port under a foreign name.
  const rebound = await evil.goto(`http://rebind.test:${env.dashboardPort}/api/status`);
  check(rebound.status() === 403 && (await rebound.text()).includes("forbidden host"), "rebinding refused");

  // The setup wizard.
  const wiz = await context.newPage();
  await wiz.goto(env.wizard + "/");
  check((await wiz.title()) === "HALDRIX Gateway — Setup", "wizard title");
  check((await wiz.inputValue("#api_url")) === env.cloud, "cloud URL prefilled");
  await wiz.click("#connect");
  check((await wiz.textContent("#msg")) === "All fields are required.", "wizard validates");
  await wiz.fill("#refresh_token", "  eyJhbGciOiJIUzI1NiJ9.token  ");
  await wiz.fill("#hmac_secret", "abc123");
  await wiz.fill("#site_id", "3");
  await shoot(wiz, "wizard.png");
  await wiz.click("#connect");
  await wiz.waitForFunction(() => document.querySelector("#msg")?.textContent.startsWith("Setup complete!"));
  check((await wiz.textContent("#connect")) === "Done", "button says Done");
  await shoot(wiz, "wizard-done.png");
} catch (e) {
  failed++;
  console.error(`FAIL: ${e.stack || e}`);
} finally {
  await context.close();
  fixture.stdin.end();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
