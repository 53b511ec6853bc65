// The sharing panel: a full-window dialog drawn from the shell's sharing state alone, sending the
// owner's choices back as "share-" commands. It keeps nothing of the sharing itself.
"use strict";
let shareV = null, shareChoose = null, shareBox = null, shareTyped = "", shareClipTimer = null, shareFocused = false;
// The shell's own sentences the panel may be given as an error or an ending, by their English.
const SHARE_SHELL_TEXTS = ["sharing.no_address", "sharing.sent", "sharing.received", "sharing.nothing_kept",
  "sharing.link_too_big", "sharing.opened_once", "sharing.time_ran_out", "sharing.stopped", "sharing.no_folder",
  "sharing.not_saved", "sharing.not_protected", "sharing.unreadable", "sharing.too_big_to_keep"];
// A picked protected file is sent in pieces of this size; a larger file than the shell takes is
// only announced, and the shell refuses it.
const SHARE_PIECE = 1048576, SHARE_LARGEST_PACKAGE = 68157440;
function shareTr(text) {
  const id = SHARE_SHELL_TEXTS.find((k) => EN[k] === text);
  return id ? t(id) : String(text);
}
function shareSize(n) {
  if (n >= 1048576) return t("sharing.mb", oneDecimal(n / 1048576));
  if (n >= 1024) return t("sharing.kb", Math.round(n / 1024));
  return t("sharing.bytes", n);
}
function shareCopy(text) {
  const done = () => {
    showToast(t("sharing.copied"));
    clearTimeout(shareClipTimer);
    shareClipTimer = setTimeout(() => {
      navigator.clipboard.readText().then((now) => { if (now === text) navigator.clipboard.writeText(""); }).catch(() => {});
    }, 120000);
  };
  try {
    navigator.clipboard.writeText(text).then(done, () => showToast(t("sharing.copy_by_hand")));
  } catch (e) {
    showToast(t("sharing.copy_by_hand"));
  }
}
function shareTime(secs) {
  return Math.floor(secs / 60) + ":" + String(secs % 60).padStart(2, "0");
}
function shareBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(text);
}
async function shareUpload(file) {
  shareTyped = "";
  send("share-pkg-start", String(file.size));
  if (file.size > SHARE_LARGEST_PACKAGE) return;
  try {
    for (let at = 0; at < file.size; at += SHARE_PIECE) {
      const piece = new Uint8Array(await file.slice(at, at + SHARE_PIECE).arrayBuffer());
      send("share-pkg-data", shareBase64(piece));
      piece.fill(0);
    }
    send("share-pkg-end");
  } catch (e) {
    send("share-close");
    showToast(t("sharing.unreadable"));
  }
}
function sharePickPackage() {
  const input = el("input", { id: "share-pick", type: "file", accept: ".orvapkg", style: "display:none" });
  const done = () => input.remove();
  input.addEventListener("change", () => { const f = input.files[0]; done(); if (f) shareUpload(f); });
  input.addEventListener("cancel", done);
  document.body.append(input);
  input.click();
}
function shareNearby(V) {
  return [el("p", { class: "small", text: t("sharing.nearby_lead") }),
    V.qr ? el("img", { id: "share-qr", src: V.qr, alt: t("sharing.qr_link"), width: "240", height: "240", style: "background:#fff" }) : null,
    el("p", {}, el("code", { id: "share-link", style: "word-break: break-all; user-select: all", text: V.link })),
    el("p", { id: "share-secs", style: "font-weight:bold", text: t("sharing.time_left", shareTime(V.secs)) }),
    el("p", { class: "small", text: t("sharing.not_encrypted") }),
    el("p", { class: "small", text: t("sharing.keep_open") }),
    el("div", { class: "tabs" },
      el("button", { class: "btn", text: t("sharing.copy"), on: () => shareCopy(V.link) }),
      el("button", { id: "share-stop", class: "btn", text: t("sharing.stop"), on: shareClose }))];
}
function shareProtected(V) {
  return [el("p", { text: t("sharing.saved_here") }),
    el("p", {}, el("code", { id: "share-saved", style: "word-break: break-all; user-select: all", text: V.saved || "" })),
    el("p", { class: "small", text: t("sharing.send_file_lead") }),
    el("p", { style: "font-weight:bold", text: t("sharing.the_code") }),
    el("p", { id: "share-code-text", style: "font-size:16px; user-select: all; font-family:monospace", text: V.code }),
    el("div", { class: "tabs" }, el("button", { class: "btn", text: t("sharing.copy_code"), on: () => shareCopy(V.code) })),
    el("p", { class: "small", text: t("sharing.never_expires") }),
    el("p", { class: "small", text: t("sharing.code_not_kept") })];
}
function shareOpenPackage(V) {
  if (V.package && !V.info) {
    const open = () => { send("share-open", shareTyped); shareTyped = ""; };
    return [el("p", { class: "small", text: t("sharing.open_lead") }), shareCodeField(t("sharing.the_code"), open),
      el("div", { class: "tabs" }, el("button", { id: "share-add", class: "btn primary", text: t("sharing.add_to_briefcase"), on: open }))];
  }
  return V.reading ? [el("p", { text: t("sharing.opening") })] : [];
}
function shareClose() {
  if (shareV !== null) send("share-close");
  shareV = null; shareChoose = null; shareTyped = ""; shareFocused = false;
  shareDraw();
}
function shareCodeField(label, action) {
  const field = el("input", { id: "share-code", class: "field", type: "text", "aria-label": label, autocomplete: "off", spellcheck: "false" });
  field.value = shareTyped;
  field.addEventListener("input", () => { shareTyped = field.value; });
  field.addEventListener("keydown", (e) => { if (e.key === "Enter" && shareTyped.trim()) action(); });
  return field;
}
function shareBody() {
  const V = shareV, out = [];
  if (!V) {
    const c = shareChoose;
    out.push(el("p", { class: "lead", text: c.name }), el("p", { text: t("sharing.no_server") }),
      el("div", { class: "tabs" },
        el("button", { id: "share-send", class: "btn primary", text: t("sharing.send"), on: () => { send("share-start", "send\n" + c.id); shareChoose = null; } }),
        el("button", { id: "share-protected", class: "btn", text: t("sharing.as_protected"), on: () => { send("share-start", "protected\n" + c.id); shareChoose = null; } }),
        el("button", { id: "share-nearby", class: "btn", text: t("sharing.nearby_title"), on: () => { send("share-start", "nearby\n" + c.id); shareChoose = null; } }),
        el("button", { class: "btn", text: t("sharing.cancel"), on: shareClose })));
    return out;
  }
  if (V.file) out.push(el("p", { class: "lead", text: V.file }));
  const receiving = V.kind === "receive", offer = V.offer, linkShown = V.kind === "nearby" && V.link;
  if (V.kind === "nearby") {
    if (linkShown) out.push(...shareNearby(V));
  } else if (V.kind === "protected") {
    if (V.code) out.push(...shareProtected(V));
    else if (!V.err) out.push(el("p", { text: t("sharing.locking") }));
  } else if (V.kind === "open") {
    out.push(...shareOpenPackage(V));
  } else if (receiving && V.phase < 0) {
    const use = () => send("share-receive", shareTyped);
    out.push(el("p", { class: "small", text: t("sharing.receive_lead") }), shareCodeField(t("sharing.code_label"), use),
      el("div", { class: "tabs" }, el("button", { id: "share-use", class: "btn primary", text: t("sharing.use_code"), on: use })));
  } else if (V.phase === 0) {
    if (!receiving && V.code) {
      out.push(el("p", { class: "small", text: t("sharing.send_lead") }),
        V.qr ? el("img", { id: "share-qr", src: V.qr, alt: t("sharing.qr_send"), width: "240", height: "240", style: "background:#fff" }) : null,
        el("p", { id: "share-code-text", class: "code-text", style: "word-break: break-all; user-select: all", text: V.code }),
        el("div", { class: "tabs" }, el("button", { class: "btn", text: t("sharing.copy"), on: () => shareCopy(V.code) })),
        el("p", { text: t("sharing.waiting") }));
    } else if (receiving) {
      out.push(el("p", { text: t("sharing.connecting") }));
    }
  } else if (V.phase === 1) {
    if (offer) out.push(el("p", { text: receiving ? t("sharing.offer_in", offer.n, shareSize(offer.s)) : t("sharing.offer_out", offer.n, shareSize(offer.s)) }));
    out.push(el("p", { text: t("sharing.same_code") }),
      el("p", { id: "share-sas", class: "sas", style: "font-size:34px; letter-spacing:4px; font-weight:bold; font-family:monospace", text: V.sas }));
    if (V.answered) {
      out.push(el("p", { text: receiving ? t("sharing.waiting_file") : t("sharing.waiting_accept") }));
    } else {
      out.push(el("div", { class: "tabs" },
        el("button", { id: "share-yes", class: "btn primary", text: receiving ? t("sharing.accept") : t("sharing.yes_same"), on: () => send("share-confirm", "1") }),
        el("button", { id: "share-no", class: "btn", text: t("sharing.not_same"), on: () => send("share-confirm", "0") })));
    }
    out.push(el("p", { class: "small", text: t("sharing.travels") }));
  } else if (V.phase === 2) {
    out.push(el("p", { text: receiving ? t("sharing.receiving", shareSize(V.done), shareSize(V.total)) : t("sharing.sending", shareSize(V.done), shareSize(V.total)) }));
  }
  // The red stands out as WCAG AA asks on a pale ground of its own, in the dark looks too.
  if (V.err) out.push(el("p", { id: "share-err", role: "alert", style: "color:#C62828; font-weight:bold; background:#FFEBEE; padding:6px 10px; border-radius:6px", text: V.errText ? shownText(V.errText) : shareTr(V.err) }));
  if (V.info) out.push(el("p", { id: "share-info", text: shareTr(V.info) }));
  if (!linkShown)
    out.push(el("div", { class: "tabs" }, el("button", { id: "share-close", class: "btn", text: V.info || V.err ? t("sharing.close") : t("sharing.cancel"), on: shareClose })));
  return out;
}
function shareDraw() {
  // The page's short messages ("Copied …") stay in sight above the dialog while it is shown.
  $("messages").style.zIndex = shareV || shareChoose ? "51" : "";
  if (!shareV && !shareChoose) {
    if (shareBox) shareBox.remove();
    shareBox = null;
    return;
  }
  if (!shareBox) {
    shareBox = el("div", { id: "share-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "share-title", tabindex: "-1",
      style: "position:fixed; inset:0; z-index:50; overflow:auto; background:var(--bg); color:var(--text); padding:20px 24px; outline:none" });
    document.body.append(shareBox);
  }
  const headings = { nearby: "sharing.nearby_title", send: "sharing.send", receive: "sharing.receive_title", protected: "sharing.protected_title", open: "sharing.protected_title" };
  const heading = t(!shareV ? "sharing.title" : headings[shareV.kind] || "sharing.title");
  redraw(shareBox, [el("h1", { id: "share-title", text: heading }), shareBody()]);
  const field = shareBox.querySelector("#share-code");
  if (field && !shareFocused) { shareFocused = true; field.focus(); }
  // The dialog holds the keyboard: a focus left on the page it covers comes to the dialog itself,
  // from where Tab reaches its first control (Enter pressed once too often answers nothing).
  else if (!shareBox.contains(document.activeElement)) shareBox.focus({ preventScroll: true });
}
// The dialog's controls the keyboard reaches, in order.
function shareControls() {
  return [...shareBox.querySelectorAll(FOCUSABLE)].filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length > 0);
}
window.orva = Object.assign(window.orva || {}, {
  share(v) { shareV = v; if (v !== null) shareChoose = null; shareDraw(); },
  shareOpen(f) {
    shareV = null;
    const entry = f.i != null ? null : ((S && S.briefcase && S.briefcase.files) || []).find((b) => b.n === f.n);
    shareChoose = { id: f.i != null ? f.i : entry ? entry.i : 0, name: f.n };
    shareDraw();
  },
  shareReceive() { shareTyped = ""; send("share-receive-open", ""); },
  shareOpenPackage() { sharePickPackage(); },
});
// Escape closes the dialog before the rest of the page sees the key; Tab and Shift+Tab go round
// its controls and never reach the page it covers.
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && shareBox) { e.stopImmediatePropagation(); e.preventDefault(); shareClose(); }
  // (The key is known by its code too: with Shift held, X names it ISO_Left_Tab.)
  if ((e.key === "Tab" || e.code === "Tab" || e.keyCode === 9) && shareBox) {
    const controls = shareControls(), at = controls.indexOf(document.activeElement);
    const wrap = e.shiftKey ? (at <= 0 ? controls.length - 1 : -1) : (at < 0 || at === controls.length - 1 ? 0 : -1);
    if (controls.length && wrap >= 0) { e.preventDefault(); controls[wrap].focus(); }
  }
}, true);
window.addEventListener("pagehide", () => { if (shareV !== null) send("share-close"); });
