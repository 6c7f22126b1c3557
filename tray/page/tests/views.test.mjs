// Every example view in ../fixtures drawn by the Settings page in Chromium as
// the window host delivers it: its texts, its controls and the message each
// posts, focus, scroll positions and the live region across renders. The
// views can be split between runs: MORVISH_PAGE_SHARD="2/4" takes the second
// of four shares (every fourth view), so that shares run side by side.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import { fixtures, fixturesDir, fixtureText, loadPage, openPage, ready, record, render, useBrowser } from "./chromium.mjs";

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

async function checkFixture(tab, name) {
  const json = fixtureText(name);
  const view = JSON.parse(json);
  await loadPage(tab);
  const { page, errors } = tab;
  // Loaded: "ready", once, and the page's one global.
  assert.deepEqual((await record(page)).posted, [ready]);
  const added = await page.evaluate(() =>
    Object.getOwnPropertyNames(window).filter((n) => !window.__record.globals.includes(n) && n !== "ipc" && n !== "__record"),
  );
  assert.deepEqual(added, ["morvishRender"]);

  await render(page, json);
  await checkDrawing(page, view);
  assert.equal(await page.textContent("#live"), statusOf(view));
  // However long its paths and addresses, the view fits the window's width.
  const width = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, window: window.innerWidth }));
  assert.ok(width.scroll <= width.window, `drawn ${width.scroll} px wide in a window of ${width.window} px`);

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
}

// The share of the views this run draws.
function share(all) {
  const spec = process.env.MORVISH_PAGE_SHARD;
  if (!spec) return all;
  const parts = /^(\d+)\/(\d+)$/.exec(spec);
  assert.ok(parts && Number(parts[1]) >= 1 && Number(parts[1]) <= Number(parts[2]), `MORVISH_PAGE_SHARD=${spec} reads "i/n"`);
  const [i, n] = [Number(parts[1]), Number(parts[2])];
  return all.filter((_, index) => index % n === i - 1);
}

describe("the Settings page's example views", () => {
  useBrowser();

  it("every example view is drawn and posts its controls' messages", async (t) => {
    const views = share(fixtures);
    assert.ok(views.length > 0, `views in ${fixturesDir}`);
    // One view after another in one tab, each in a document of its own:
    // loading the page afresh costs far less than a new tab, and views drawn
    // side by side in one browser cost more than the shares run side by side.
    const tab = await openPage();
    try {
      for (const name of views) await t.test(name, () => checkFixture(tab, name));
    } finally {
      await tab.context.close();
    }
  });
});
