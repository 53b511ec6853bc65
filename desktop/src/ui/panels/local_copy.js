// The copy on this computer, drawn inside the Privacy panel: turn it on or off, and type the
// passphrase a kept copy waits for.
"use strict";
let copyPassphrase = "", copyLogins = false;
function localCopyPart(S) {
  const c = S.cache;
  const pass = el("input", { id: "copy-passphrase", type: "password", class: "field", autocomplete: "off", "aria-label": t("copy.passphrase") });
  pass.value = copyPassphrase;
  pass.addEventListener("input", () => { copyPassphrase = pass.value; });
  const sendPass = (command, argument) => { copyPassphrase = ""; send(command, argument); };
  const out = [el("h2", { text: t("copy.title") })];
  if (c.on) {
    const until = new Date(c.expires * 1000).toLocaleDateString(spanish ? "es" : "en");
    out.push(el("p", { class: "lead", text: t("copy.kept", until) }));
    if (c.logins) out.push(el("p", { text: t("copy.with_logins") }));
    if (c.applied > 0) out.push(el("p", { text: t("copy.applied", c.applied) }));
    if (c.needPass) {
      out.push(el("p", { text: t("copy.needs_passphrase") }), pass,
        el("div", { class: "tabs" }, el("button", { id: "copy-open", class: "btn primary", text: t("copy.open"), on: () => sendPass("cache-pass", copyPassphrase) })));
    }
    out.push(el("div", { class: "tabs" }, el("button", { id: "copy-wipe", class: "btn", text: t("copy.wipe"), on: () => send("cache-wipe") })));
    return out;
  }
  const logins = el("input", Object.assign({ id: "copy-logins", type: "checkbox" }, copyLogins ? { checked: "" } : {}));
  logins.addEventListener("change", () => { copyLogins = logins.checked; });
  out.push(el("p", { class: "lead", text: t("copy.off") }),
    el("label", { class: "switch" }, el("span", { text: t("copy.keep_logins") }), logins),
    el("label", {}, el("span", { text: t("copy.passphrase") }), pass),
    el("div", { class: "tabs" }, el("button", { id: "copy-enable", class: "btn primary", text: t("copy.enable"), on: () => sendPass("cache-enable", (copyLogins ? "1" : "0") + "\n" + copyPassphrase) })));
  return out;
}
