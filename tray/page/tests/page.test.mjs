// The Settings page itself in Chromium: the document as served, its policy,
// what it does without a window.ipc, scrolling and focus across renders, odd
// blocks, the look of its tick boxes and radio options in light and dark,
// long paths and addresses, and screenshots for a person to look at. Every
// example view is drawn by views.test.mjs.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fixtureText, here, openPage, policy, record, render, session, shotsDir, useBrowser } from "./chromium.mjs";

// ---- the look of tick boxes and radio options, read from a screenshot ----------

// The view whose controls are looked at: ticked, unticked and disabled boxes
// and a choice (controls-probe.js finds one of each in it).
const controlsView = "golden-older-listed.json";
const probe = readFileSync(path.join(here, "controls-probe.js"), "utf8");

const rgb = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));

// Relative luminance and contrast ratio as WCAG defines them.
function luminance([r, g, b]) {
  const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
function contrast(a, b) {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}
const near = (a, b, tolerance) => a.every((c, i) => Math.abs(c - b[i]) <= tolerance);

// The screenshot's pixels around each control, decoded by Chromium itself in
// a blank page: for each, a function from document pixels to [r, g, b].
async function pixelsAround(png, controls) {
  const context = await session.browser.newContext();
  try {
    const page = await context.newPage();
    const blocks = await page.evaluate(
      async ({ base64, boxes }) => {
        const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
        const image = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
        const canvas = new OffscreenCanvas(image.width, image.height);
        const g = canvas.getContext("2d");
        g.drawImage(image, 0, 0);
        return Object.fromEntries(
          Object.entries(boxes).map(([role, b]) => {
            const x = Math.floor(b.x) - 8;
            const y = Math.floor(b.y) - 8;
            const width = Math.ceil(b.width) + 16;
            const height = Math.ceil(b.height) + 16;
            return [role, { x, y, width, data: Array.from(g.getImageData(x, y, width, height).data) }];
          }),
        );
      },
      { base64: png.toString("base64"), boxes: controls },
    );
    return Object.fromEntries(
      Object.entries(blocks).map(([role, b]) => [
        role,
        (x, y) => {
          const at = ((y - b.y) * b.width + (x - b.x)) * 4;
          return b.data.slice(at, at + 3);
        },
      ]),
    );
  } finally {
    await context.close();
  }
}

// What matters in the pixels, as a person sees it: an unticked box or an
// option not taken stands out from the panel (its edge at 3:1 at least) and
// is filled with the panel's colour; a ticked box or a taken option is in the
// accent colour and stands out more than one that isn't (on a dark page, it
// is the brighter too); a disabled box stands out less than an enabled one;
// the focused control is ringed in the accent colour. The same checks are
// made of WebKitGTK's drawing by tray/tests/desktop/page_in_webkit.cpp.
function checkControls(look, pixels, scheme) {
  const panel = rgb(look.colours.panel);
  const accent = rgb(look.colours.accent);
  const cells = (role) => {
    const c = look.controls[role];
    const out = [];
    for (let y = Math.ceil(c.y); y < Math.floor(c.y + c.height); y++) {
      for (let x = Math.ceil(c.x); x < Math.floor(c.x + c.width); x++) out.push(pixels[role](x, y));
    }
    return out;
  };
  const middle = (role) => Math.floor(look.controls[role].y + look.controls[role].height / 2);
  const around = (role) => pixels[role](Math.floor(look.controls[role].x) - 3, middle(role));
  const edge = (role) => {
    const left = Math.floor(look.controls[role].x);
    let best = 1;
    for (let x = left - 1; x <= left + 2; x++) best = Math.max(best, contrast(pixels[role](x, middle(role)), around(role)));
    return best;
  };
  const mean = (role) => {
    const all = cells(role);
    return [0, 1, 2].map((i) => all.reduce((sum, p) => sum + p[i], 0) / all.length);
  };
  const salience = (role) => contrast(mean(role), around(role));
  const centre = (role) => pixels[role](Math.floor(look.controls[role].x + look.controls[role].width / 2), middle(role));

  for (const role of ["unticked", "untaken"]) {
    assert.ok(edge(role) >= 3, `${scheme}: the ${role} control's edge stands out at ${edge(role).toFixed(2)}:1`);
    assert.ok(near(centre(role), panel, 12), `${scheme}: the ${role} control is filled with ${look.colours.panel}, not ${centre(role)}`);
  }
  for (const role of ["ticked", "taken"]) {
    const share = cells(role).filter((p) => near(p, accent, 24)).length / cells(role).length;
    assert.ok(share >= 0.4, `${scheme}: the ${role} control is ${Math.round(share * 100)} % in ${look.colours.accent}`);
  }
  for (const [on, off] of [
    ["ticked", "unticked"],
    ["taken", "untaken"],
  ]) {
    assert.ok(salience(on) > salience(off), `${scheme}: the ${on} control stands out more than the ${off} one`);
  }
  if (scheme === "dark") {
    // On a dark page, what isn't chosen is never the brighter.
    assert.ok(luminance(mean("unticked")) <= luminance(mean("ticked")), "dark: an unticked box isn't brighter than a ticked one");
    assert.ok(luminance(mean("untaken")) <= luminance(mean("taken")), "dark: an option not taken isn't brighter than the one taken");
  }
  assert.ok(edge("disabled") < edge("unticked"), `${scheme}: a disabled box stands out less than an enabled one`);
  assert.ok(near(around("focused"), accent, 40), `${scheme}: the focused control is ringed in ${look.colours.accent}`);
}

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

  it("tick boxes and radio options are drawn in the page's colours, light and dark, and work from the keyboard", async () => {
    mkdirSync(shotsDir, { recursive: true });
    const view = JSON.parse(fixtureText(controlsView));
    const choice = view.sections.flatMap((s) => s.blocks ?? []).find((b) => b.type === "choice");
    for (const colorScheme of ["light", "dark"]) {
      const { context, page, errors } = await openPage({ colorScheme });
      try {
        await render(page, view);
        const look = await page.evaluate(probe);
        const png = await page.screenshot({ path: path.join(shotsDir, `controls-chromium-${colorScheme}.png`), fullPage: true });
        checkControls(look, await pixelsAround(png, look.controls), colorScheme);

        // The focused box unticks with the space bar; the arrow keys move
        // through a choice's options, choosing each.
        const before = (await record(page)).posted.length;
        const box = await page.evaluate(() => ({ key: document.activeElement.dataset.key, type: document.activeElement.type }));
        assert.equal(box.type, "checkbox");
        await page.keyboard.press("Space");
        await page.locator(".choice input:checked").focus();
        await page.keyboard.press("ArrowDown");
        const next = choice.options[choice.options.findIndex((o) => o.selected) + 1];
        assert.deepEqual((await record(page)).posted.slice(before), [box.key, JSON.stringify(next.message)]);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    }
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
