// The UI page's base: the catalogues put in by the shell, texts, building elements from text, the
// bridge to the shell, the panels and drawing from the last state. Every later script of the page
// uses these.
"use strict";
const ES = /*I18N_ES*/{};
const SITES = /*HOME_SITES*/{};
window.ipc = window.ipc || { postMessage: (text) => window.webkit.messageHandlers.ipc.postMessage(text) };
let S = null;
// Briefcase thumbnails by file name, as the shell sends them: picture data addresses only.
const THUMBS = new Map();
let spanish = (navigator.language || "").toLowerCase().startsWith("es");

// The page's own texts by id: English from the page's catalogue, Spanish from the shell's when the
// page speaks Spanish. Each "{}" takes the next value, put in as text.
const EN = JSON.parse(document.getElementById("page-texts").textContent);
function fill(text, values) {
  const parts = String(text).split("{}");
  let out = parts[0];
  for (let i = 1; i < parts.length; ++i) out += (i <= values.length ? String(values[i - 1]) : "{}") + parts[i];
  return out;
}
function t(id, ...values) {
  const text = spanish && Object.hasOwn(ES, id) ? ES[id] : Object.hasOwn(EN, id) ? EN[id] : id;
  return fill(text, values);
}
// A text of the shell: the English it wrote, or with Spanish on the Spanish of its id
// ({"id":..,"values":[..]}) with the same values. The pushed state's texts carry the English
// along ({"id":..,"text":..,"values":[..]}): shownText(text) for those, null for none.
function shellText(english, message) {
  if (spanish && message && Object.hasOwn(ES, message.id)) return fill(ES[message.id], (message.values || []).map(spanishValue));
  return String(english);
}
// A value the shell writes in English words or figures, as Spanish writes it: "under 0.1 s" and
// "1.5 s" (a duration), with a decimal comma; a value that is a text of the shell itself
// ({"id","text","values"}, a failure of the core) in its Spanish. Any other value goes in as it came.
function spanishValue(value) {
  if (value && typeof value === "object") return shellText(value.text, value);
  const text = String(value);
  if (text === EN["value.under_tenth"]) return t("value.under_tenth");
  return /^\d+\.\d s$/.test(text) ? text.replace(".", ",") : text;
}
function shownText(shown) { return shown ? shellText(shown.text, shown) : null; }
// A number with one decimal, written with the decimal comma where the page speaks Spanish.
function oneDecimal(n) {
  const text = Number(n).toFixed(1);
  return spanish ? text.replace(".", ",") : text;
}
// Elements are built with text only: nothing from a site or the network becomes markup.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "text") node.textContent = v;
    else if (k === "on") node.addEventListener("click", v);
    else if (k === "class") node.className = v;
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) if (c != null) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}
function send(command, argument) { window.ipc.postMessage(command + "\n" + (argument == null ? "" : argument)); }
const $ = (id) => document.getElementById(id);
const LOCK = "M7 11V8a5 5 0 0 1 10 0v3M6 11h12v9H6z", WARNING = "M12 4l9 16H3zM12 10v4M12 17v.01", GLOBE = "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18M3 12h18M12 3c3 3.5 3 14.5 0 18M12 3c-3 3.5-3 14.5 0 18";
function icon(d) {
  const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
  path.setAttribute("d", d);
  svg.append(path);
  return svg;
}

// Panels register here; each draws itself from the last state, and may forget what it keeps when
// the shell resets the page.
const PANELS = {};
let openPanel = null;
function panel(name, definition) {
  const node = el("section", { class: "panel", id: "p-" + name });
  $("panels").append(node);
  PANELS[name] = Object.assign({ node }, definition);
}
function showPanel(name) {
  if (!PANELS[name]) return;
  // The phone's screen beside the page is already in sight.
  if (name === "phone" && S && S.side > 0 && sideDraw) { draw(); return; }
  const before = openPanel;
  for (const p of Object.values(PANELS)) p.node.classList.toggle("open", p === PANELS[name]);
  openPanel = name;
  document.body.classList.add("overlay");
  send("overlay", name === "home" ? "home" : "1");
  // A panel may tell the shell when it comes and goes (the notes panel asks for the notes).
  if (before !== name) {
    if (before && PANELS[before].leave) PANELS[before].leave();
    if (PANELS[name].enter) PANELS[name].enter();
  }
  draw();
}
function closePanel() {
  if (!openPanel) return;
  const leaving = PANELS[openPanel];
  leaving.node.classList.remove("open");
  if (leaving.leave) leaving.leave();
  openPanel = null;
  document.body.classList.remove("overlay");
  send("overlay", "0");
}
// Escape leaves the open panel as the panel's own way out would (a panel names it in `escape`);
// with no page behind it, Home is what is left.
function escapePanel() {
  if (!openPanel) return;
  if (PANELS[openPanel].escape) PANELS[openPanel].escape();
  if (S && S.url !== "about:blank") closePanel();
  else if (openPanel !== "home") showPanel("home");
}

// The shell's notice for the owner (a visit that ended while away, changes that were lost),
// shown above the open panel until the owner takes note of it.
function drawNotice() {
  const parts = S.session.noticeParts || [];
  const notice = S.session.notice == null ? null
    : spanish && parts.length ? parts.map(shownText).join(" ") : S.session.notice;
  $("notice").hidden = notice == null;
  $("notice").replaceChildren(...(notice == null ? [] : [el("p", { text: notice }),
    el("button", { id: "notice-ok", class: "btn primary", text: t("notice.ok"), on: () => send("notice-ok") })]));
}

function draw() {
  if (!S) return;
  drawBar();
  drawNotice();
  drawSide();
  if (openPanel && PANELS[openPanel].draw) {
    const p = PANELS[openPanel];
    redraw(p.node, p.draw(S));
  }
}

// The simulated phone's screen beside the page, while the shell keeps a place for it ("side",
// its width); each panel script may draw into it.
let sideDraw = null;
function drawSide() {
  const width = S && sideDraw ? S.side || 0 : 0;
  document.documentElement.style.setProperty("--side-w", width + "px");
  document.body.classList.toggle("with-side", width > 0);
  $("phone-side").hidden = width === 0;
  if (width === 0) return;
  redraw($("phone-side"), sideDraw(S));
}

// Puts a panel's new content in place; the control the keyboard was on keeps the focus (the
// same place among the controls), so every push of the state does not send it back to the start.
const FOCUSABLE = "button, input, select, textarea, a[href], [tabindex]";
function redraw(node, content) {
  const active = document.activeElement;
  const at = active && node.contains(active) ? [...node.querySelectorAll(FOCUSABLE)].indexOf(active) : -1;
  node.replaceChildren(...[].concat(content).flat(Infinity).filter((n) => n != null));
  if (at >= 0) {
    const controls = node.querySelectorAll(FOCUSABLE);
    if (controls.length) controls[Math.min(at, controls.length - 1)].focus({ preventScroll: true });
  }
}

// The shell calls these; each panel script may add its own.
window.orva = Object.assign(window.orva || {}, {
  set(state) { S = state; draw(); },
  open(name) { showPanel(name); },
  close() { closePanel(); },
  toast(english, message) { showToast(english, message); },
  home() { showPanel("home"); },
  thumb(name, address) {
    if (typeof address === "string" && address.startsWith("data:image/")) THUMBS.set(String(name), address);
    else THUMBS.delete(String(name));
    draw();
  },
  reset() {
    S = null;
    forgetToast();
    $("notice").hidden = true;
    for (const p of Object.values(PANELS)) if (p.reset) p.reset();
    THUMBS.clear();
    closePanel();
  },
});
// The shell starts talking once every script of the page has run and every panel is registered.
document.addEventListener("DOMContentLoaded", () => send("ready"));
