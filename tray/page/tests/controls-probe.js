// Run in the Settings page, in Chromium and in WebKitGTK, once a view with
// tick boxes and radio options is drawn: puts the keyboard focus on a ticked
// box ("focused") and gives back, as an object, where one control of each
// kind and state is drawn (document pixels, inside its box's visible part)
// and the page's own colours in the scheme on show.
(() => {
  const inputs = Array.from(document.querySelectorAll(".control input"));
  const shown = (e) => {
    const box = e.closest(".checklist");
    if (!box) return true;
    const r = e.getBoundingClientRect();
    const b = box.getBoundingClientRect();
    return r.top >= b.top && r.bottom <= b.bottom;
  };
  const all = (type, checked, enabled) =>
    inputs.filter((e) => e.type === type && e.checked === checked && e.disabled === !enabled && shown(e));
  const ticked = all("checkbox", true, true);
  const found = {
    ticked: ticked[0],
    // Another ticked box, so that its focus ring lies around no box measured.
    focused: ticked.length > 1 ? ticked.at(-1) : undefined,
    unticked: all("checkbox", false, true)[0],
    disabled: all("checkbox", false, false)[0],
    taken: all("radio", true, true)[0],
    untaken: all("radio", false, true)[0],
  };
  const controls = {};
  for (const [role, e] of Object.entries(found)) {
    if (!e) throw new Error(`the view has no ${role} control on show`);
    const r = e.getBoundingClientRect();
    controls[role] = { x: r.left + window.scrollX, y: r.top + window.scrollY, width: r.width, height: r.height };
  }
  found.focused.focus({ preventScroll: true });
  const style = getComputedStyle(document.documentElement);
  const colour = (name) => style.getPropertyValue(name).trim();
  return {
    controls,
    colours: { panel: colour("--panel"), accent: colour("--accent") },
  };
})();
