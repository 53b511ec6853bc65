// The sharing panel: a full-window dialog drawn from the shell's sharing state alone, sending the
// owner's choices back as "share-" commands. It keeps nothing of the sharing itself.
"use strict";
let shareV = null, shareChoose = null, shareBox = null, shareTyped = "", shareClipTimer = null, shareFocused = false;
// The shell's own sentences the panel may be given as an error or an ending, by their English.
const SHARE_SHELL_TEXTS = ["sharing.no_address", "sharing.sent", "sharing.received", "sharing.nothing_kept"];
function shareTr(text) {
  const id = SHARE_SHELL_TEXTS.find((k) => EN[k] === text);
  return id ? t(id) : String(text);
}
function shareSize(n) {
  if (n >= 1048576) return t("sharing.mb", (n / 1048576).toFixed(1));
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
        el("button", { class: "btn", text: t("sharing.cancel"), on: shareClose })));
    return out;
  }
  if (V.file) out.push(el("p", { class: "lead", text: V.file }));
  const receiving = V.kind === "receive", offer = V.offer;
  if (receiving && V.phase < 0) {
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
  if (V.err) out.push(el("p", { id: "share-err", role: "alert", style: "color:#C62828; font-weight:bold", text: shareTr(V.err) }));
  if (V.info) out.push(el("p", { id: "share-info", text: shareTr(V.info) }));
  out.push(el("div", { class: "tabs" }, el("button", { id: "share-close", class: "btn", text: V.info || V.err ? t("sharing.close") : t("sharing.cancel"), on: shareClose })));
  return out;
}
function shareDraw() {
  if (!shareV && !shareChoose) {
    if (shareBox) shareBox.remove();
    shareBox = null;
    return;
  }
  if (!shareBox) {
    shareBox = el("div", { id: "share-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "share-title",
      style: "position:fixed; inset:0; z-index:50; overflow:auto; background:var(--bg); color:var(--text); padding:20px 24px" });
    document.body.append(shareBox);
  }
  const heading = !shareV ? t("sharing.title") : shareV.kind === "receive" ? t("sharing.receive_title") : t("sharing.send");
  redraw(shareBox, [el("h1", { id: "share-title", text: heading }), shareBody()]);
  const field = shareBox.querySelector("#share-code");
  if (field && !shareFocused) { shareFocused = true; field.focus(); }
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
});
// Escape closes the dialog before the rest of the page sees the key.
document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && shareBox) { e.stopImmediatePropagation(); e.preventDefault(); shareClose(); }
}, true);
window.addEventListener("pagehide", () => { if (shareV !== null) send("share-close"); });
