// The Settings page in Chromium, served by the application's own serving
// (morvish-page-server, on 127.0.0.1), drawing every view in ../fixtures as
// the window host delivers it. The page's messages are recorded by a stand-in
// for window.ipc given to the page before its own script runs.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixturesDir = path.join(here, "..", "fixtures");
const fixtures = readdirSync(fixturesDir)
  .filter((name) => name.endsWith(".json"))
  .sort();
const fixtureText = (name) => readFileSync(path.join(fixturesDir, name), "utf8");
const shotsDir = process.env.MORVISH_PAGE_SHOTS ?? path.join(here, "..", "..", "..", "build", "page-shots");

const policy =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const ready = '{"kind":"ready"}';

let server;
let origin;
let browser;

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

async function openPage({ colorScheme = "light", withIpc = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 520, height: 680 }, colorScheme });
  await context.addInitScript(harness, withIpc);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const response = await page.goto(`${origin}/`);
  await page.waitForFunction(() => typeof window.morvishRender === "function" && document.readyState !== "loading");
  return { context, page, response, errors };
}

// Delivers a view the way the window host does: a script with the JSON text
// in place of the argument.
async function render(page, json) {
  const text = typeof json === "string" ? json.trim() : JSON.stringify(json);
  await page.evaluate(`window.morvishRender && window.morvishRender(${text})`);
}

const record = (page) => page.evaluate(() => ({ posted: [...window.__record.posted], violations: [...window.__record.violations] }));

// ---- what a view should look like once drawn --------------------------------

const keyOf = (message) => JSON.stringify(message);

function controlsOf(view) {
  const out = [];
  const buttons = (list) =>
    list.forEach((b) => out.push({ kind: "button", label: b.label, key: keyOf(b.message), enabled: b.enabled, primary: b.primary }));
  for (const s of view.sections) {
    for (const b of s.blocks ?? []) {
      if (b.type === "buttons") buttons(b.buttons);
      if (b.type === "checklist") {
        for (const i of b.items) {
          out.push({ kind: "checkbox", label: i.label, detail: i.detail, key: keyOf(i.message), enabled: i.enabled, checked: i.checked });
        }
      }
      if (b.type === "choice") {
        for (const o of b.options) {
          out.push({ kind: "radio", label: o.label, detail: "", key: keyOf(o.message), enabled: o.enabled, checked: o.selected, group: `choice-${b.label}` });
        }
      }
    }
    buttons(s.buttons);
  }
  buttons([view.done]);
  return out;
}

function drawnControls(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("main button, main input"), (e) => {
      if (e.tagName === "BUTTON") {
        return { kind: "button", label: e.textContent, key: e.dataset.key, enabled: !e.disabled, primary: e.classList.contains("primary"), type: e.type };
      }
      const label = e.closest("label.control");
      return {
        kind: e.type,
        label: label.querySelector(".control-label").textContent,
        detail: label.querySelector(".control-detail")?.textContent ?? "",
        key: e.dataset.key,
        enabled: !e.disabled,
        checked: e.checked,
        group: e.name || undefined,
        labelDisabled: label.classList.contains("disabled"),
      };
    }),
  );
}

function linesOf(view) {
  const out = [];
  const add = (l) => out.push({ text: l.text, className: `line ${l.tone}${l.mono ? " mono" : ""}` });
  for (const s of view.sections) {
    s.lines.forEach(add);
    for (const b of s.blocks ?? []) {
      if (b.type === "lines" || b.type === "status") b.lines.forEach(add);
      if (b.type === "checklist" && b.items.length === 0 && b.empty) out.push({ text: b.empty, className: "line muted" });
    }
  }
  return out;
}

const statusOf = (view) =>
  view.sections
    .flatMap((s) => s.blocks ?? [])
    .filter((b) => b.type === "status")
    .flatMap((b) => b.lines.map((l) => l.text))
    .join(" ");

const rowsOf = (view) =>
  view.sections
    .flatMap((s) => s.blocks ?? [])
    .filter((b) => b.type === "progress")
    .flatMap((b) => b.rows)
    .map((r) => ({ className: `progress-row ${r.tone}`, label: r.label, permille: r.permille, detail: r.detail }));

// The elements a drawing makes; anything else (a <b>, an <img>, a <script>)
// could only come from a text read as markup.
const drawnTags = new Set(["MAIN", "HEADER", "H1", "H2", "DIV", "P", "SECTION", "BUTTON", "LABEL", "INPUT", "SPAN", "FIELDSET", "LEGEND", "PROGRESS", "FOOTER"]);

async function checkDrawing(page, view) {
  const drawn = await page.evaluate(() => ({
    title: document.title,
    heading: document.getElementById("title").textContent,
    intro: Array.from(document.querySelectorAll("#intro > p.intro"), (p) => p.textContent),
    introCount: document.getElementById("intro").childElementCount,
    notice: document.getElementById("notice").hidden
      ? null
      : { text: document.getElementById("notice").textContent, className: document.getElementById("notice").className },
    sections: Array.from(document.querySelectorAll("#sections > section.panel"), (s) => ({ id: s.id, title: s.querySelector(":scope > h2").textContent })),
    lines: Array.from(document.querySelectorAll("#sections .line"), (l) => ({ text: l.textContent, className: l.className })),
    rows: Array.from(document.querySelectorAll("#sections .progress-row"), (r) => ({
      className: r.className,
      label: r.querySelector(".control-label").textContent,
      permille: r.querySelector("progress") ? r.querySelector("progress").value : null,
      barName: r.querySelector("progress")?.getAttribute("aria-label") ?? null,
      max: r.querySelector("progress")?.max ?? null,
      detail: r.querySelector(".control-detail").textContent,
    })),
    footer: document.getElementById("footer").textContent,
    tags: Array.from(new Set(Array.from(document.querySelectorAll("main, main *"), (e) => e.tagName))),
  }));
  assert.equal(drawn.title, view.title);
  assert.equal(drawn.heading, view.title);
  assert.deepEqual(drawn.intro, view.intro);
  assert.equal(drawn.introCount, view.intro.length);
  assert.deepEqual(drawn.notice, view.notice && { text: view.notice.text, className: `line ${view.notice.tone}` });
  assert.deepEqual(drawn.sections, view.sections.map((s) => ({ id: `section-${s.id}`, title: s.title })));
  assert.deepEqual(drawn.lines, linesOf(view));
  assert.deepEqual(
    drawn.rows,
    rowsOf(view).map((r) => ({ ...r, barName: r.permille === null ? null : r.label, max: r.permille === null ? null : 1000 })),
  );
  assert.equal(drawn.footer, view.footer);
  assert.deepEqual(drawn.tags.filter((t) => !drawnTags.has(t)), []);

  const controls = await drawnControls(page);
  const expected = controlsOf(view);
  assert.equal(controls.length, expected.length, "one drawn control per control of the view");
  expected.forEach((want, i) => {
    const got = controls[i];
    if (want.kind === "button") {
      assert.deepEqual(got, { ...want, type: "button" });
    } else {
      assert.deepEqual(got, { ...want, group: want.group, labelDisabled: !want.enabled });
    }
  });
  return controls;
}

// ---- every fixture ------------------------------------------------------------

async function checkFixture(name) {
  const json = fixtureText(name);
  const view = JSON.parse(json);
  const { context, page, errors } = await openPage();
  try {
    // Loaded: "ready", once, and the page's one global.
    assert.deepEqual((await record(page)).posted, [ready]);
    const added = await page.evaluate(() =>
      Object.getOwnPropertyNames(window).filter((n) => !window.__record.globals.includes(n) && n !== "ipc" && n !== "__record"),
    );
    assert.deepEqual(added, ["morvishRender"]);

    await render(page, json);
    await checkDrawing(page, view);
    assert.equal(await page.textContent("#live"), statusOf(view));

    // Focus and scroll positions survive a second render of the same view.
    const kept = await page.evaluate(() => {
      const lists = Array.from(document.getElementsByClassName("checklist"));
      for (const l of lists) l.scrollTop = (l.scrollHeight - l.clientHeight) / 2;
      window.scrollTo(0, (document.documentElement.scrollHeight - window.innerHeight) / 2);
      const focusable = Array.from(document.querySelectorAll("main [data-key]")).filter((e) => !e.disabled);
      focusable.at(-1)?.focus();
      return {
        lists: lists.map((l) => l.scrollTop),
        page: window.scrollY,
        focused: document.activeElement?.dataset.key ?? null,
      };
    });
    await page.evaluate(() => {
      window.__liveChanges = 0;
      new MutationObserver((m) => (window.__liveChanges += m.length)).observe(document.getElementById("live"), {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await render(page, json);
    const after = await page.evaluate(() => ({
      lists: Array.from(document.getElementsByClassName("checklist"), (l) => l.scrollTop),
      page: window.scrollY,
      focused: document.activeElement?.dataset.key ?? null,
      liveChanges: window.__liveChanges,
    }));
    assert.deepEqual(after, { ...kept, liveChanges: 0 });

    // The live region is written only when the status texts change.
    if (statusOf(view) !== "") {
      const changed = structuredClone(view);
      const first = changed.sections.flatMap((s) => s.blocks ?? []).find((b) => b.type === "status" && b.lines.length);
      first.lines[0].text += " (changed)";
      await render(page, changed);
      await render(page, changed);
      assert.equal(await page.textContent("#live"), statusOf(changed));
      assert.equal(await page.evaluate(() => window.__liveChanges), 1, "one change, read out once");
    }

    // Each enabled control posts exactly its own message (a radio option
    // already chosen posts nothing); each disabled one can't be worked. The
    // view is drawn afresh before each, as the application does after every
    // message, and the focus comes back to the control last clicked, though
    // it was disabled meanwhile.
    const expected = controlsOf(view);
    let lastClicked = null;
    for (let i = 0; i < expected.length; i++) {
      const drawn = await page.evaluate(
        ({ text, i }) => {
          window.morvishRender(JSON.parse(text));
          const control = document.querySelectorAll("main button, main input")[i];
          control.scrollIntoView({ block: "center" });
          const box = control.getBoundingClientRect();
          return {
            focused: document.activeElement?.dataset.key ?? null,
            posted: window.__record.posted.length,
            x: box.x + box.width / 2,
            y: box.y + box.height / 2,
          };
        },
        { text: json, i },
      );
      // Focus goes to the first control with the key, when it can take it.
      if (lastClicked && expected.find((c) => c.key === lastClicked.key).enabled) {
        assert.equal(drawn.focused, lastClicked.key, `focus back on ${lastClicked.label}`);
      }
      const want = expected[i];
      if (!want.enabled) continue;
      // A real click where the control shows: whatever covers it gets the click.
      await page.mouse.click(drawn.x, drawn.y);
      lastClicked = want;
      const worked = await page.evaluate(
        ({ i, before }) => {
          const control = document.querySelectorAll("main button, main input")[i];
          return { posted: window.__record.posted.slice(before), disabled: control.disabled, checked: control.checked };
        },
        { i, before: drawn.posted },
      );
      if (want.kind === "radio" && want.checked) {
        assert.deepEqual(worked.posted, [], `${want.label} is already chosen`);
        continue;
      }
      assert.deepEqual(worked.posted, [want.key], `${want.kind} ${want.label}`);
      assert.equal(worked.disabled, true, `${want.label} is disabled once worked`);
      if (want.kind !== "button") assert.equal(worked.checked, want.kind === "radio" || !want.checked);
    }

    // A scroll request is acted on once per "n".
    const last = view.sections.at(-1);
    if (last) {
      const scrolled = async (n) => {
        await render(page, { ...view, scrollTo: { section: last.id, n } });
        return page.evaluate((id) => {
          const max = document.documentElement.scrollHeight - window.innerHeight;
          const top = document.getElementById(`section-${id}`).getBoundingClientRect().top + window.scrollY;
          return { y: window.scrollY, want: Math.min(Math.round(top), max) };
        }, last.id);
      };
      await page.evaluate(() => window.scrollTo(0, 0));
      const first = await scrolled(4000000001);
      assert.ok(Math.abs(first.y - first.want) <= 1, `scrolled to ${first.want}, is at ${first.y}`);
      await page.evaluate(() => window.scrollTo(0, 0));
      assert.equal((await scrolled(4000000001)).y, 0, "the same n again: no scroll");
      const again = await scrolled(4000000002);
      assert.ok(Math.abs(again.y - again.want) <= 1, "a new n scrolls again");
    }

    const { violations, posted } = await record(page);
    assert.deepEqual(violations, []);
    assert.equal(posted.filter((p) => p === ready).length, 1, '"ready" once');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

describe("the Settings page", () => {
  before(async () => {
    origin = `http://127.0.0.1:${await startServer()}`;
    browser = await chromium.launch({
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
    await browser?.close();
    if (server && server.exitCode === null) {
      const ended = new Promise((resolve) => server.once("exit", resolve));
      server.stdin.end();
      await ended;
    }
  });

  it("every example view is drawn and posts its controls' messages", { concurrency: 4 }, async (t) => {
    assert.ok(fixtures.length > 0, `views in ${fixturesDir}`);
    await Promise.all(fixtures.map((name) => t.test(name, () => checkFixture(name))));
  });

  // The page itself.
  it("the served document carries the policy the header gives, and nothing it loads breaks it", async () => {
    const { context, page, response, errors } = await openPage();
    try {
      assert.equal(response.status(), 200);
      assert.equal(response.headers()["content-security-policy"], policy);
      const meta = await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content");
      assert.equal(meta, response.headers()["content-security-policy"]);
      // Before the first view: the heading and nothing else.
      const shown = await page.evaluate(() => ({
        title: document.title,
        heading: document.getElementById("title").textContent,
        text: document.querySelector("main").innerText.trim(),
        notice: document.getElementById("notice").hidden,
        styled: getComputedStyle(document.querySelector("main")).paddingLeft,
      }));
      assert.deepEqual(shown, { title: "Morvish", heading: "Morvish", text: "Morvish", notice: true, styled: "20px" });
      assert.deepEqual((await record(page)).violations, []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it("the context menu is cancelled", async () => {
    const { context, page } = await openPage();
    try {
      await render(page, fixtureText("older-logs.json"));
      const cancelled = await page.evaluate(() => {
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
        document.querySelector("main button").dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(cancelled, true);
    } finally {
      await context.close();
    }
  });

  it("without window.ipc, or with one that can't post, messages are dropped quietly", async () => {
    for (const setup of [null, () => (window.ipc = { postMessage: "not a function" })]) {
      const context = await browser.newContext();
      const page = await context.newPage();
      if (setup) await page.addInitScript(setup);
      const errors = [];
      page.on("pageerror", (error) => errors.push(String(error)));
      try {
        await page.goto(`${origin}/`);
        await page.waitForFunction(() => typeof window.morvishRender === "function");
        await render(page, fixtureText("older-logs.json"));
        await page.locator("main button:not([disabled])").first().click();
        await page.locator("main input:not([disabled])").first().click();
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
  });

  it("a checklist taller than its box keeps its scroll across renders, and a pressed button gets the focus back", async () => {
    const view = JSON.parse(fixtureText("older-logs.json"));
    const list = view.sections.flatMap((s) => s.blocks ?? []).find((b) => b.type === "checklist");
    list.items = Array.from({ length: 40 }, (_, i) => ({
      ...list.items[i % list.items.length],
      message: { kind: "toggleLog", id: i.toString(16).padStart(16, "0") },
    }));
    const { context, page } = await openPage();
    try {
      await render(page, view);
      const before = await page.evaluate(() => {
        const box = document.querySelector(".checklist");
        box.scrollTop = 300;
        return { top: box.scrollTop, overflows: box.scrollHeight > box.clientHeight, height: box.clientHeight };
      });
      assert.equal(before.overflows, true);
      assert.ok(before.height <= 220);
      assert.equal(before.top, 300);
      // The box ticked deep in the list is disabled at once; after the next
      // view it has the focus again, and the list hasn't moved.
      const tick = page.locator(".checklist input").nth(12);
      await tick.click();
      const moved = await page.evaluate(() => document.querySelector(".checklist").scrollTop);
      await render(page, view);
      const after = await page.evaluate(() => ({
        top: document.querySelector(".checklist").scrollTop,
        focused: document.activeElement.dataset.key,
      }));
      assert.deepEqual(after, { top: moved, focused: JSON.stringify(list.items[12].message) });
    } finally {
      await context.close();
    }
  });

  it("odd blocks: an unknown type is an empty division, empty checklists show their line or nothing", async () => {
    const view = JSON.parse(fixtureText("empty-lists.json"));
    view.sections[0].blocks.push({ type: "somethingNew", lines: [{ text: "not drawn", tone: "plain", mono: false }] });
    const { context, page } = await openPage();
    try {
      await render(page, view);
      const drawn = await page.evaluate(() => {
        const blocks = Array.from(document.querySelectorAll("#section-upload > div, #section-upload > fieldset"));
        return blocks.map((b) => ({ className: b.className, text: b.textContent, children: b.childElementCount }));
      });
      assert.deepEqual(drawn.at(-1), { className: "", text: "", children: 0 });
      const lists = drawn.filter((b) => b.className === "checklist");
      assert.deepEqual(lists, [
        { className: "checklist", text: view.sections[0].blocks[0].empty, children: 1 },
        { className: "checklist", text: "", children: 0 },
      ]);
    } finally {
      await context.close();
    }
  });

  it("the loopback server answers with the application's headers (curl -i)", () => {
    const answer = (args) => {
      const out = execFileSync("curl", ["-si", "--max-time", "10", ...args], { encoding: "utf8" });
      const [head, ...body] = out.split("\r\n\r\n");
      const [status, ...lines] = head.split("\r\n");
      const headers = lines.map((l) => l.slice(0, l.indexOf(":")).toLowerCase());
      const value = (name) => lines.find((l) => l.toLowerCase().startsWith(`${name}:`))?.replace(/^[^:]*:\s*/, "");
      return { status: status.split(" ")[1], headers, value, body: body.join("\r\n\r\n") };
    };
    const cases = [
      { args: [`${origin}/`], status: "200", type: "text/html; charset=utf-8" },
      { args: [`${origin}/settings.js?v=2`], status: "200", type: "text/javascript; charset=utf-8" },
      { args: [`${origin}/Settings.css`], status: "404", type: "text/plain; charset=utf-8", body: "" },
      { args: ["-X", "POST", `${origin}/`], status: "405", type: "text/plain; charset=utf-8", body: "" },
    ];
    for (const c of cases) {
      const got = answer(c.args);
      assert.equal(got.status, c.status, c.args.join(" "));
      assert.equal(got.value("content-type"), c.type);
      assert.equal(got.value("content-security-policy"), policy);
      assert.equal(got.value("x-content-type-options"), "nosniff");
      assert.equal(got.value("cache-control"), "no-store");
      if (c.body !== undefined) assert.equal(got.body, c.body);
    }
    assert.equal(answer([`${origin}/`]).body, readFileSync(path.join(here, "..", "index.html"), "utf8"));
  });

  it("screenshots in light and dark, for a person to look at", async () => {
    mkdirSync(shotsDir, { recursive: true });
    for (const name of ["older-logs.json", "golden-older-running-uploading.json"]) {
      for (const colorScheme of ["light", "dark"]) {
        const { context, page } = await openPage({ colorScheme });
        try {
          await render(page, fixtureText(name));
          await page.screenshot({ path: path.join(shotsDir, `${path.basename(name, ".json")}-${colorScheme}.png`), fullPage: true });
        } finally {
          await context.close();
        }
      }
    }
  });
});
