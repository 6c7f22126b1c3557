// The Settings page draws whatever view the application sends and posts back
// the message of the control the user works; it decides nothing itself. Every
// text goes in as text, never as markup. Its one global is
// window.morvishRender.
"use strict";

(() => {
  // The key of the control last pressed or ticked, until the next render.
  let pendingKey = null;
  // The "n" of the last scroll request acted on.
  let lastScroll = null;
  // The texts of the status blocks drawn in the current render.
  let statusTexts = [];

  function post(text) {
    const ipc = window.ipc;
    if (ipc && typeof ipc.postMessage === "function") ipc.postMessage(text);
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A control's key is its message as JSON text, which is also what it posts.
  function keyed(e, message, event) {
    const key = JSON.stringify(message);
    e.dataset.key = key;
    e.addEventListener(event, () => {
      pendingKey = key;
      e.disabled = true;
      post(key);
    });
    return e;
  }

  function line(l) {
    return element("p", `line ${l.tone}${l.mono ? " mono" : ""}`, l.text);
  }

  function button(b) {
    const e = element("button", b.primary ? "primary" : "", b.label);
    e.type = "button";
    e.disabled = !b.enabled;
    return keyed(e, b.message, "click");
  }

  function actions(buttons) {
    const row = element("div", "actions");
    row.append(...buttons.map(button));
    return row;
  }

  // A tick box or a radio option: the input, then its label and detail.
  function control(type, name, label, detail, checked, enabled, message) {
    const wrap = element("label", enabled ? "control" : "control disabled");
    const input = document.createElement("input");
    input.type = type;
    if (name !== null) input.name = name;
    input.checked = checked;
    input.disabled = !enabled;
    keyed(input, message, "change");
    const text = element("span", "control-text");
    text.append(element("span", "control-label", label));
    if (detail) text.append(element("span", "control-detail muted", detail));
    wrap.append(input, text);
    return wrap;
  }

  function progressRow(r) {
    const row = element("div", `progress-row ${r.tone}`);
    row.append(element("span", "control-label", r.label));
    if (r.permille !== null && r.permille !== undefined) {
      const bar = document.createElement("progress");
      bar.max = 1000;
      bar.value = r.permille;
      bar.setAttribute("aria-label", r.label);
      row.append(bar);
    }
    row.append(element("span", "control-detail", r.detail));
    return row;
  }

  function block(b) {
    switch (b.type) {
      case "status":
        for (const l of b.lines) statusTexts.push(l.text);
      // falls through: drawn as plain lines
      case "lines": {
        const e = element("div", "lines");
        e.append(...b.lines.map(line));
        return e;
      }
      case "buttons":
        return actions(b.buttons);
      case "checklist": {
        const e = element("div", "checklist");
        if (b.items.length === 0 && b.empty) e.append(element("p", "line muted", b.empty));
        for (const item of b.items) {
          e.append(control("checkbox", null, item.label, item.detail, item.checked, item.enabled, item.message));
        }
        return e;
      }
      case "choice": {
        const e = element("fieldset", "choice");
        e.append(element("legend", "", b.label));
        for (const o of b.options) {
          e.append(control("radio", `choice-${b.label}`, o.label, "", o.selected, o.enabled, o.message));
        }
        return e;
      }
      case "progress": {
        const e = element("div", "checklist progress");
        e.append(...b.rows.map(progressRow));
        return e;
      }
      default:
        return element("div");
    }
  }

  function section(s) {
    const e = element("section", "panel");
    e.id = `section-${s.id}`;
    e.append(element("h2", "", s.title), ...s.lines.map(line), ...(s.blocks || []).map(block));
    if (s.buttons.length > 0) e.append(actions(s.buttons));
    return e;
  }

  function byId(id) {
    return document.getElementById(id);
  }

  function render(view) {
    const checklists = () => Array.from(document.getElementsByClassName("checklist"));
    const listScroll = checklists().map((e) => e.scrollTop);
    const active = document.activeElement;
    const key = (active && active.getAttribute && active.getAttribute("data-key")) || pendingKey;
    pendingKey = null;
    statusTexts = [];
    const pageX = window.scrollX;
    const pageY = window.scrollY;

    document.title = view.title;
    byId("title").textContent = view.title;
    byId("intro").replaceChildren(...view.intro.map((text) => element("p", "intro", text)));
    const notice = byId("notice");
    if (view.notice) {
      notice.className = `line ${view.notice.tone}`;
      notice.textContent = view.notice.text;
      notice.hidden = false;
    } else {
      notice.hidden = true;
    }
    byId("sections").replaceChildren(...view.sections.map(section));
    byId("footer").textContent = view.footer;
    byId("done").replaceChildren(button(view.done));

    checklists().forEach((e, i) => {
      if (i < listScroll.length) e.scrollTop = listScroll[i];
    });
    window.scrollTo(pageX, pageY);

    if (key) {
      const target = Array.from(document.querySelectorAll("[data-key]")).find((e) => e.dataset.key === key);
      if (target) target.focus({ preventScroll: true });
    }

    // Only a change is read out.
    const live = byId("live");
    const spoken = statusTexts.join(" ");
    if (live.textContent !== spoken) live.textContent = spoken;

    const request = view.scrollTo;
    if (request && request.n !== lastScroll) {
      lastScroll = request.n;
      const target = byId(`section-${request.section}`);
      if (target) target.scrollIntoView({ block: "start" });
    }
  }

  window.morvishRender = render;

  // No context menu, with its reload and inspect items.
  document.addEventListener("contextmenu", (event) => event.preventDefault());

  const ready = () => post(JSON.stringify({ kind: "ready" }));
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }
})();
