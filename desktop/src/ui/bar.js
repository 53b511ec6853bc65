// The toolbar: its buttons and tooltips, the address box, the link's state, the status line with
// its toasts, and the browser's keys.
"use strict";
const TOOLTIPS = [["b-back", "Back (Alt+Left)"], ["b-fwd", "Forward (Alt+Right)"], ["b-reload", "Reload (F5)"],
  ["b-home", "Home"], ["b-star", "Bookmark this page"], ["b-keys", "Sign-ins"], ["shield", "Privacy"], ["b-diag", "Diagnostics"]];
const LINK_TEXT = { anon: "Browsing without your Wallet", connecting: "Connecting to your phone…",
  approve: "Approve on your phone", warm: "Wallet arriving…", synced: "Wallet open", syncing: "Saving to your phone…",
  lost: "Link lost: changes are kept" };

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
  $("address").placeholder = t("Search or type an address");
  for (const [id, label] of TOOLTIPS) { $(id).title = t(label); $(id).setAttribute("aria-label", t(label)); }
  $("pagetitle").textContent = S.title;
  $("lock").replaceChildren(icon(S.url.startsWith("https://") ? LOCK : GLOBE));
  $("link").dataset.link = S.link;
  $("link").textContent = t(LINK_TEXT[S.link] || S.link);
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
