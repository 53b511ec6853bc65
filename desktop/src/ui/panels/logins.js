// Sign-ins: the one offered for saving, those of the page shown, and all of them.
"use strict";
panel("logins", { draw(S) {
  const L = S.logins;
  const who = (l) => l.u ? t("logins.who", l.u, l.s) : l.s;
  const offer = L.offer ? el("div", { class: "card" },
    el("div", { class: "k", text: t("logins.offer") }), el("div", { class: "v", text: who(L.offer) }),
    el("div", { class: "tabs" }, el("button", { class: "btn primary", text: t("logins.save"), on: () => send("login-save") }),
      el("button", { class: "btn", text: t("logins.not_now"), on: () => send("login-cancel") }))) : null;
  const here = L.here.map((i) => el("div", { class: "site" }, el("span", { class: "name", text: who(L.all[i]) }),
    el("button", { class: "btn primary", text: t("logins.fill"), on: () => { closePanel(); send("login-fill", String(i)); } })));
  return [el("h1", { text: t("logins.title") }),
    el("p", { class: "lead", text: L.host ? t("logins.lead_site", L.host) : t("logins.lead_none") }),
    offer,
    here.length ? el("div", { class: "grid" }, here) : null,
    L.host ? el("button", { class: "btn", text: t("logins.save_typed"), on: () => send("login-read") }) : null,
    el("h2", { text: t("logins.all") }),
    L.all.length ? el("table", {}, L.all.map((l, i) => el("tr", {}, el("td", { text: l.s }), el("td", { text: l.u }),
      el("td", {}, el("button", { class: "btn", text: t("common.delete"), on: () => send("login-delete", String(i)) })))))
      : el("p", { class: "empty", text: t("common.none") })];
} });
