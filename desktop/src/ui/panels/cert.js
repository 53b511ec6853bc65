// A page stopped because its server certificate was not accepted; there is no way past it.
"use strict";
panel("cert", { draw(S) {
  const C = S.guard.cert;
  return [el("h1", { text: t("cert.title") }),
    el("p", { class: "lead", text: C ? t("cert.lead", C.s, shellText(C.why, C.whyId ? { id: C.whyId, values: [] } : null)) : "" }),
    el("button", { class: "btn primary", text: t("cert.ok"), on: () => { send("cert-ok"); showPanel("home"); } })];
} });
