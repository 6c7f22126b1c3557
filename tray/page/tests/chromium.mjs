// What the page's browser tests share: the page served by the application's
// own serving (morvish-page-server, on 127.0.0.1) and a headless Chromium,
// both started by a suite's hooks, one pair per test file; the example views
// in ../fixtures; and the page opened with a stand-in for window.ipc given to
// it before its own script runs, which records the page's messages.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const fixturesDir = path.join(here, "..", "fixtures");
export const fixtures = readdirSync(fixturesDir)
  .filter((name) => name.endsWith(".json"))
  .sort();
export const fixtureText = (name) => readFileSync(path.join(fixturesDir, name), "utf8");
export const shotsDir = process.env.MORVISH_PAGE_SHOTS ?? path.join(here, "..", "..", "..", "build", "page-shots");

export const policy =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
export const ready = '{"kind":"ready"}';

// The window's size on the desktop.
export const windowSize = { width: 520, height: 680 };

// Filled in by the hooks of useBrowser().
export const session = { origin: null, browser: null };

let server;

function startServer() {
  const program = process.env.MORVISH_PAGE_SERVER;
  assert.ok(program, "MORVISH_PAGE_SERVER names the page server program");
  server = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    server.stdout.on("data", (chunk) => {
      out += chunk;
      const port = /^port (\d+)\n/.exec(out);
      if (port) resolve(Number(port[1]));
    });
    server.on("exit", (code) => reject(new Error(`the page server ended (${code}) before listening`)));
  });
}

// Starts the server and Chromium before the calling suite's tests and stops
// both after them.
export function useBrowser() {
  before(async () => {
    session.origin = `http://127.0.0.1:${await startServer()}`;
    session.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      // playwright gives every launch a fresh, temporary profile.
      chromiumSandbox: process.getuid?.() !== 0,
      args: [
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--disable-gpu",
        "--disable-quic",
      ],
    });
  });

  after(async () => {
    await session.browser?.close();
    if (server && server.exitCode === null) {
      const ended = new Promise((resolve) => server.once("exit", resolve));
      server.stdin.end();
      await ended;
    }
  });
}

// Runs in the page before its own script: a recording window.ipc (unless
// asked for none), the CSP violations and the window's own names at start.
function harness(withIpc) {
  const globals = Object.getOwnPropertyNames(window);
  const record = { posted: [], violations: [], globals };
  Object.defineProperty(window, "__record", { value: record });
  if (withIpc) window.ipc = { postMessage: (text) => record.posted.push(text) };
  document.addEventListener("securitypolicyviolation", (e) =>
    record.violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
}

// A tab of its own (a browser context) with the page loaded.
export async function openPage({ colorScheme = "light", withIpc = true } = {}) {
  const context = await session.browser.newContext({ viewport: windowSize, colorScheme });
  await context.addInitScript(harness, withIpc);
  const page = await context.newPage();
  const tab = { context, page, response: null, errors: [] };
  page.on("pageerror", (error) => tab.errors.push(String(error)));
  await loadPage(tab);
  return tab;
}

// Loads the page afresh in a tab: a new document with its own record of
// messages, and no errors yet.
export async function loadPage(tab) {
  tab.errors.length = 0;
  tab.response = await tab.page.goto(`${session.origin}/`);
  await tab.page.waitForFunction(() => typeof window.morvishRender === "function" && document.readyState !== "loading");
}

// Delivers a view the way the window host does: a script with the JSON text
// in place of the argument.
export async function render(page, json) {
  const text = typeof json === "string" ? json.trim() : JSON.stringify(json);
  await page.evaluate(`window.morvishRender && window.morvishRender(${text})`);
}

export const record = (page) =>
  page.evaluate(() => ({ posted: [...window.__record.posted], violations: [...window.__record.violations] }));
