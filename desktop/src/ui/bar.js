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
  ["b-home", "bar.home"], ["b-star", "bar.bookmark"], ["b-keys", "bar.signins"], ["shield", "bar.privacy"], ["b-diag", "bar.diagnostics"]];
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

let toastTimer = null, toastText = null;
function showToast(text) {
  toastText = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toastText = null; drawStatus(); }, 5000);
  drawStatus();
}
function forgetToast() { toastText = null; }
function drawStatus() {
  const status = $("status");
  status.classList.toggle("toast", toastText != null);
  status.textContent = toastText != null ? toastText : (S && S.session.attention ? shownText(S.session.attention) : "");
}
function drawBar() {
  document.documentElement.dataset.look = S.look;
  spanish = S.display.lang ? S.display.lang === "es" : (navigator.language || "").toLowerCase().startsWith("es");
  document.documentElement.lang = spanish ? "es" : "en";
  document.documentElement.style.setProperty("--bar-h", Math.round(56 * S.display.size / 100) + "px");
  if (document.activeElement !== $("address")) $("address").value = S.url === "about:blank" ? "" : S.url;
  drawLabels();
  $("pagetitle").textContent = S.title;
  $("lock").replaceChildren(icon(S.url.startsWith("https://") ? LOCK : GLOBE));
  $("link").dataset.link = S.link;
  $("link").textContent = LINK_TEXT[S.link] ? t(LINK_TEXT[S.link]) : S.link;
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
$("shield").addEventListener("click", () => openPanel === "hood" ? closePanel() : showPanel("hood"));
$("b-diag").addEventListener("click", () => openPanel === "diag" ? closePanel() : showPanel("diag"));
$("address").addEventListener("focus", () => $("address").select());
document.addEventListener("keydown", (e) => {
  const action = Object.keys(KEY_ACTIONS).find((name) => (SHORTCUTS[name] || []).some((chord) => pressed(e, chord)));
  if (action) { e.preventDefault(); KEY_ACTIONS[action](); }
  else if (e.key === "Escape") {
    if (document.activeElement === $("address")) { $("address").blur(); draw(); }
    else if (S && S.url !== "about:blank") closePanel();
  }
});
