// The toolbar: its buttons and tooltips, the address box, the link's state, the status line with
// its toasts, and the browser's keys.
"use strict";
const TOOLTIPS = [["b-back", "bar.back"], ["b-fwd", "bar.forward"], ["b-reload", "bar.reload"],
  ["b-home", "bar.home"], ["b-star", "bar.bookmark"], ["b-keys", "bar.signins"], ["shield", "bar.privacy"], ["b-diag", "bar.diagnostics"]];
const LINK_TEXT = { anon: "link.anon", connecting: "link.connecting", approve: "link.approve", warm: "link.warm",
  synced: "link.synced", syncing: "link.syncing", lost: "link.lost" };

// The tooltips and names of the toolbar's buttons and the address box, in the page's language.
function drawLabels() {
  $("address").placeholder = t("bar.address");
  $("address").setAttribute("aria-label", t("bar.address_name"));
  for (const [id, label] of TOOLTIPS) { $(id).title = t(label); $(id).setAttribute("aria-label", t(label)); }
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
  status.textContent = toastText != null ? toastText : (S && S.session.attention ? tr(S.session.attention) : "");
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
$("b-back").addEventListener("click", () => { closePanel(); send("back"); });
$("b-fwd").addEventListener("click", () => { closePanel(); send("fwd"); });
$("b-reload").addEventListener("click", () => send("reload"));
$("b-home").addEventListener("click", () => openPanel === "home" ? closePanel() : showPanel("home"));
$("b-star").addEventListener("click", () => send("bookmark"));
$("b-keys").addEventListener("click", () => openPanel === "logins" ? closePanel() : showPanel("logins"));
$("shield").addEventListener("click", () => openPanel === "hood" ? closePanel() : showPanel("hood"));
$("b-diag").addEventListener("click", () => openPanel === "diag" ? closePanel() : showPanel("diag"));
$("address").addEventListener("focus", () => $("address").select());
document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey && e.key.toLowerCase() === "l") || e.key === "F6") { e.preventDefault(); $("address").focus(); }
  else if (e.altKey && e.key === "ArrowLeft") { e.preventDefault(); closePanel(); send("back"); }
  else if (e.altKey && e.key === "ArrowRight") { e.preventDefault(); closePanel(); send("fwd"); }
  else if (e.key === "F5" || (e.ctrlKey && e.key.toLowerCase() === "r")) { e.preventDefault(); send("reload"); }
  else if (e.key === "Escape") {
    if (document.activeElement === $("address")) { $("address").blur(); draw(); }
    else if (S && S.url !== "about:blank") closePanel();
  }
});
