// The Settings page itself in Chromium: the document as served, its policy,
// what it does without a window.ipc, scrolling and focus across renders, odd
// blocks, long paths and addresses, and screenshots for a person to look at.
// Every example view is drawn by views.test.mjs.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fixtureText, here, openPage, policy, record, render, session, shotsDir, useBrowser } from "./chromium.mjs";

describe("the Settings page", () => {
  useBrowser();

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
      const context = await session.browser.newContext();
      const page = await context.newPage();
      if (setup) await page.addInitScript(setup);
      const errors = [];
      page.on("pageerror", (error) => errors.push(String(error)));
      try {
        await page.goto(`${session.origin}/`);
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
      { args: [`${session.origin}/`], status: "200", type: "text/html; charset=utf-8" },
      { args: [`${session.origin}/settings.js?v=2`], status: "200", type: "text/javascript; charset=utf-8" },
      { args: [`${session.origin}/Settings.css`], status: "404", type: "text/plain; charset=utf-8", body: "" },
      { args: ["-X", "POST", `${session.origin}/`], status: "405", type: "text/plain; charset=utf-8", body: "" },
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
    assert.equal(answer([`${session.origin}/`]).body, readFileSync(path.join(here, "..", "index.html"), "utf8"));
  });

  it("long paths and addresses wrap inside the window: nothing scrolls sideways or is cut", async () => {
    const view = JSON.parse(fixtureText("golden-long-paths.json"));
    // The view holds what it is meant to: a 200-character path and a long
    // address in the notice, neither with a space to break at.
    const texts = [...view.sections.flatMap((s) => [...s.lines, ...(s.blocks ?? []).flatMap((b) => b.lines ?? [])]), view.notice];
    const longest = (text) => Math.max(...text.split(/\s/).map((w) => [...w].length));
    assert.ok(texts.some((l) => longest(l.text) >= 200), "a 200-character path");
    assert.ok(longest(view.notice.text) >= 100 && view.notice.text.includes("https://"), "a long address in the notice");
    const { context, page } = await openPage();
    try {
      await render(page, view);
      const drawn = await page.evaluate(() => {
        const main = document.querySelector("main");
        const box = main.getBoundingClientRect();
        const padding = parseFloat(getComputedStyle(main).paddingRight);
        const outside = Array.from(main.querySelectorAll("p, span, legend, h1, h2, button, label"))
          .filter((e) => e.getBoundingClientRect().right > box.right - padding + 0.5 || e.scrollWidth > e.clientWidth + 1)
          .filter((e) => e.id !== "live")
          .map((e) => e.textContent.slice(0, 60));
        return { scroll: document.documentElement.scrollWidth, window: window.innerWidth, outside };
      });
      assert.deepEqual(drawn.outside, [], "every text stays inside the window's content");
      assert.ok(drawn.scroll <= drawn.window, `drawn ${drawn.scroll} px wide in a window of ${drawn.window} px`);
    } finally {
      await context.close();
    }
  });

  it("screenshots in light and dark, for a person to look at", async () => {
    mkdirSync(shotsDir, { recursive: true });
    for (const name of ["older-logs.json", "golden-older-running-uploading.json", "golden-long-paths.json"]) {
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
