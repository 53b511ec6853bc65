// Sign-ins: the one offered for saving, those of the page shown, and all of them.
"use strict";
panel("logins", { draw(S) {
  const L = S.logins;
  const who = (l) => l.u ? t("{0} on {1}", l.u, l.s) : l.s;
  const offer = L.offer ? el("div", { class: "card" },
    el("div", { class: "k", text: t("Save this sign-in in your Wallet?") }), el("div", { class: "v", text: who(L.offer) }),
    el("div", { class: "tabs" }, el("button", { class: "btn primary", text: t("Save"), on: () => send("login-save") }),
      el("button", { class: "btn", text: t("Not now"), on: () => send("login-cancel") }))) : null;
  const here = L.here.map((i) => el("div", { class: "site" }, el("span", { class: "name", text: who(L.all[i]) }),
    el("button", { class: "btn primary", text: t("Fill"), on: () => { closePanel(); send("login-fill", String(i)); } })));
  return [el("h1", { text: t("Sign-ins") }),
    el("p", { class: "lead", text: L.host ? t("Sign-ins for {0}", L.host) : t("Open a secure sign-in page to fill or save a sign-in.") }),
    offer,
    here.length ? el("div", { class: "grid" }, here) : null,
    L.host ? el("button", { class: "btn", text: t("Save the sign-in typed on this page"), on: () => send("login-read") }) : null,
    el("h2", { text: t("All sign-ins") }),
    L.all.length ? el("table", {}, L.all.map((l, i) => el("tr", {}, el("td", { text: l.s }), el("td", { text: l.u }),
      el("td", {}, el("button", { class: "btn", text: t("Delete"), on: () => send("login-delete", String(i)) })))))
      : el("p", { class: "empty", text: t("None.") })];
} });
