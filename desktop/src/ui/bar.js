// The toolbar: its buttons and tooltips, the address box, the link's state, the status line with
// its toasts, and the browser's keys.
"use strict";
// The browser's keys by what they do, from shortcuts.json; the shell sends the same keys here
// while a site has the focus. A key counts when at least the modifiers its entry names are held.
const SHORTCUTS = JSON.parse($("shortcuts").textContent);
const KEY_ACTIONS = {
  address: () => $("address").focus(),
  back: () => { closePanel(); send("back"); },
  forward: () => { closePanel(); send("fwd"); },
  reload: () => send("reload"),
  bookmark: () => send("bookmark"),
  zoom_in: () => send("zoom", "in"),
  zoom_out: () => send("zoom", "out"),
  zoom_reset: () => send("zoom", "reset"),
  // Escape leaves the address box, closes the panel over a page, and from the page itself (the
  // shell sends it here) gives the keyboard back to the toolbar.
  escape: () => {
    if (document.activeElement === $("address")) { $("address").blur(); draw(); }
    else if (!openPanel) $("address").focus();
    else escapePanel();
  },
};
const KEY_NAMES = { ArrowLeft: "key.left", ArrowRight: "key.right" };
function pressed(e, chord) {
  return e.key.toLowerCase() === chord.key.toLowerCase() && (!chord.ctrl || e.ctrlKey) && (!chord.alt || e.altKey);
}
// A key as the tooltips write it: "Ctrl+L", "Alt+Left", "F5".
function keyLabel(chord) {
  const name = KEY_NAMES[chord.key] ? t(KEY_NAMES[chord.key]) : chord.key.length === 1 ? chord.key.toUpperCase() : chord.key;
  return (chord.ctrl ? "Ctrl+" : "") + (chord.alt ? "Alt+" : "") + name;
}

// Each button's tooltip, with the first key of its action when it has one.
const TOOLTIPS = [["b-back", "bar.back", "back"], ["b-fwd", "bar.forward", "forward"], ["b-reload", "bar.reload", "reload"],
  ["b-home", "bar.home"], ["b-star", "bar.bookmark", "bookmark"], ["b-brief", "bar.briefcase"], ["b-keys", "bar.signins"], ["shield", "bar.privacy"], ["b-diag", "bar.diagnostics"]];
const LINK_TEXT = { anon: "link.anon", connecting: "link.connecting", approve: "link.approve", warm: "link.warm",
  synced: "link.synced", syncing: "link.syncing", lost: "link.lost" };

// The tooltips and names of the toolbar's buttons and the address box, in the page's language.
function drawLabels() {
  $("address").placeholder = t("bar.address");
  $("address").setAttribute("aria-label", t("bar.address_name"));
  for (const [id, label, action] of TOOLTIPS) {
    const text = action && SHORTCUTS[action] ? t(label, keyLabel(SHORTCUTS[action][0])) : t(label);
    $(id).title = text;
    $(id).setAttribute("aria-label", text);
  }
}
drawLabels();

// The message area under the toolbar: every toast in full, the last few at once, newest last.
// A message that matters (the visit's start and end, eggs, the link) stays longer and is never
// pushed out by a passing one. The attention line (what waits for the owner) stays above them.
const MESSAGE_KEEP = 4;
const MESSAGE_MS = 8000, IMPORTANT_MS = 20000;
const IMPORTANT = /^(visit|eggs|sim|connecting|sensitive)\./;
let messages = [], messageSerial = 0, reportedHeight = -1;
// Each keeps the shell's English and its id, so that it reads in the page's language of the moment.
function showToast(english, message) {
  const important = !!(message && IMPORTANT.test(message.id || ""));
  const entry = { serial: ++messageSerial, text: String(english), message, important };
  messages = messages.filter((m) => m.text !== entry.text);
  messages.push(entry);
  while (messages.length > MESSAGE_KEEP) {
    const passing = messages.findIndex((m) => !m.important);
    messages.splice(passing >= 0 && passing < messages.length - 1 ? passing : 0, 1);
  }
  setTimeout(() => dropMessage(entry.serial), important ? IMPORTANT_MS : MESSAGE_MS);
  drawStatus();
}
function dropMessage(serial) {
  const before = messages.length;
  messages = messages.filter((m) => m.serial !== serial);
  if (messages.length !== before) drawStatus();
}
function forgetToast() { messages = []; drawStatus(); }
function drawStatus() {
  const attention = S && S.session.attention ? shownText(S.session.attention) : null;
  $("status").hidden = attention == null;
  $("status").textContent = attention || "";
  const area = $("messages");
  for (const node of [...area.querySelectorAll(".msg")]) node.remove();
  for (const m of messages)
    area.append(el("div", { class: "msg" + (m.important ? " important" : "") },
      el("span", { class: "text", text: shellText(m.text, m.message) }),
      el("button", { class: "msg-close", title: t("messages.close"), "aria-label": t("messages.close"), text: "×",
        on: () => dropMessage(m.serial) })));
  reportMessagesHeight();
}
// The shell moves the page view down by the messages' height, so none of them covers the page.
function reportMessagesHeight() {
  const shown = $("messages").childElementCount > 1 || !$("status").hidden;
  $("messages").classList.toggle("shown", shown);
  const height = shown ? Math.ceil($("messages").getBoundingClientRect().height) : 0;
  document.documentElement.style.setProperty("--msgs-h", height + "px");
  if (height !== reportedHeight) { reportedHeight = height; send("messages", String(height)); }
}
// The visit as one badge: the link's state, and what the owner needs to know of it.
function badgeDetail(S) {
  const v = S.visit || {};
  const parts = [];
  if (v.guestLeft != null) parts.push(t("badge.guest", Math.max(1, Math.ceil(v.guestLeft / 60))));
  if (S.link === "lost" || S.link === "syncing") {
    if (v.waiting) parts.push(t("badge.waiting", v.waiting));
    if (v.sealed) parts.push(t("badge.sealed", v.sealed));
  }
  return parts.join(" · ");
}
function drawBar() {
  document.documentElement.dataset.look = S.look;
  spanish = S.display.lang ? S.display.lang === "es" : (navigator.language || "").toLowerCase().startsWith("es");
  document.documentElement.lang = spanish ? "es" : "en";
  document.documentElement.style.setProperty("--bar-h", Math.round(56 * S.display.size / 100) + "px");
  if (document.activeElement !== $("address")) $("address").value = S.url === "about:blank" ? "" : S.url;
  drawLabels();
  $("pagetitle").textContent = S.title;
  // A page that could not be opened shows no lock: nothing secure is on screen.
  $("lock").replaceChildren(icon(S.failed ? WARNING : S.url.startsWith("https://") ? LOCK : GLOBE));
  $("lock").title = S.failed ? t("bar.failed") : "";
  $("link").dataset.link = S.link;
  $("link").classList.toggle("guest", !!(S.visit && S.visit.guestLeft != null));
  const state = LINK_TEXT[S.link] ? t(LINK_TEXT[S.link]) : S.link, detail = badgeDetail(S);
  $("link-state").textContent = state;
  $("link-detail").textContent = detail;
  $("link").title = detail ? state + " · " + detail : state;
  $("link").setAttribute("aria-label", $("link").title);
  const blocked = S.hood.blocked + S.hood.phishBlocked + S.diag.blocked;
  $("shield-count").textContent = blocked ? String(blocked) : "";
  drawStatus();
}

function go(text) {
  const value = String(text).trim();
  if (!value) return;
  closePanel();
  send("nav", value);
  $("address").blur();
}

$("where").addEventListener("submit", (e) => { e.preventDefault(); go($("address").value); });
$("b-back").addEventListener("click", KEY_ACTIONS.back);
$("b-fwd").addEventListener("click", KEY_ACTIONS.forward);
$("b-reload").addEventListener("click", KEY_ACTIONS.reload);
$("b-home").addEventListener("click", () => openPanel === "home" ? closePanel() : showPanel("home"));
$("b-star").addEventListener("click", () => send("bookmark"));
$("b-keys").addEventListener("click", () => openPanel === "logins" ? closePanel() : showPanel("logins"));
// The Briefcase keeps the window out of screen capture while it is shown.
$("b-brief").addEventListener("click", () => {
  if (openPanel === "briefcase") return closePanel();
  showPanel("briefcase");
  send("capture", "1");
});
$("shield").addEventListener("click", () => openPanel === "hood" ? closePanel() : showPanel("hood"));
$("b-diag").addEventListener("click", () => openPanel === "diag" ? closePanel() : showPanel("diag"));
$("address").addEventListener("focus", () => $("address").select());
document.addEventListener("keydown", (e) => {
  const action = Object.keys(KEY_ACTIONS).find((name) => (SHORTCUTS[name] || []).some((chord) => pressed(e, chord)));
  if (action) { e.preventDefault(); KEY_ACTIONS[action](); }
});
